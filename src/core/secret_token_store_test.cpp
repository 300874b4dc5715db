/*
 * Tests SecretTokenStore through OpenTokenStore over a fake secret store whose State the fixture
 * shares. Because the State is shared, a test can switch availability or failure and can inspect
 * reads and secrets even after the token store, and the fake it owns, is destroyed. Every log line
 * is collected in lines_ for comparison.
 */
#include "core/secret_token_store.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace torvik::core {
namespace {

// A secret store in memory that counts its reads and can be made to fail or vanish.
class FakeSecretStore : public platform::SecretStore {
 public:
  struct State {
    bool available = true;
    bool failing = false;
    int reads = 0;
    std::map<std::string, std::string> secrets;
  };
  explicit FakeSecretStore(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool Available() override { return state_->available; }
  Result<std::string> Load(const std::string& key) override {
    ++state_->reads;
    if (state_->failing) return Error::New("secret service: read: locked");
    // A missing key reads as "" rather than as an error, as an empty store would answer.
    return state_->secrets.contains(key) ? state_->secrets[key] : "";
  }
  Error Save(const std::string& key, const std::string&, const std::string& secret) override {
    if (state_->failing) return Error::New("secret service: save: locked");
    state_->secrets[key] = secret;
    return {};
  }
  Error Forget(const std::string& key) override {
    if (state_->failing) return Error::New("secret service: forget: locked");
    state_->secrets.erase(key);
    return {};
  }

 private:
  std::shared_ptr<State> state_;
};

class SecretTokenStoreTest : public ::testing::Test {
 protected:
  std::unique_ptr<TokenStore> Open() {
    // Each Open makes a new fake over the same State, standing for a new run of the program.
    return OpenTokenStore(std::make_unique<FakeSecretStore>(state_),
                          LogFunc([this](const std::string& line) { lines_.push_back(line); }));
  }

  std::shared_ptr<FakeSecretStore::State> state_ = std::make_shared<FakeSecretStore::State>();
  std::vector<std::string> lines_;
};

TEST_F(SecretTokenStoreTest, KeepsTheTokenInTheSecretStoreForTheNextRun) {
  auto first = Open();
  EXPECT_EQ(first->Load(), "");
  EXPECT_FALSE(first->Save("t-1"));
  EXPECT_EQ(state_->secrets[kTokenSecretKey], "t-1");
  first.reset();

  auto next = Open();
  EXPECT_EQ(next->Load(), "t-1");
  EXPECT_EQ(next->Load(), "t-1");
  // The two reads are one at the first run's first Load and one at the next run's first Load; the
  // second Load here answers from memory.
  EXPECT_EQ(state_->reads, 2);  // once per run
  next->Forget();
  EXPECT_FALSE(state_->secrets.contains(kTokenSecretKey));
  // Forget also clears the in-memory copy, so Load answers "" without reading the store again.
  EXPECT_EQ(next->Load(), "");
  EXPECT_EQ(lines_, std::vector<std::string>(
                        2, "token store: the sign-in token is kept by the secret service"));
}

TEST_F(SecretTokenStoreTest, WithoutASecretServiceTheTokenLivesInMemoryForThisRun) {
  state_->available = false;
  auto store = Open();
  EXPECT_FALSE(store->Save("t-1"));
  EXPECT_EQ(store->Load(), "t-1");
  EXPECT_TRUE(state_->secrets.empty());
  EXPECT_EQ(state_->reads, 0);
  EXPECT_EQ(lines_, std::vector<std::string>{kTokenInMemoryLine});
}

TEST_F(SecretTokenStoreTest, AFailingStoreKeepsTheTokenForThisRunAndSaysSo) {
  auto store = Open();
  // Failing is switched on after Open, so Available still answered true and the secret store was
  // chosen over memory, as the first log line shows.
  state_->failing = true;
  EXPECT_EQ(store->Load(), "");
  // A save that the store refuses is still no error to the caller.
  EXPECT_FALSE(store->Save("t-secret"));
  EXPECT_EQ(store->Load(), "t-secret");
  store->Forget();
  EXPECT_EQ(store->Load(), "");
  EXPECT_EQ(state_->reads, 1);  // a store that failed is not asked again
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "token store: the sign-in token is kept by the secret service",
                        "token store: secret service: read: locked",
                        "token store: secret service: save: locked; the sign-in token is kept "
                        "in memory for this run",
                        "token store: secret service: forget: locked",
                    }));
}

TEST_F(SecretTokenStoreTest, RefusesAnOversizedTokenAndKeepsTheOldOne) {
  auto store = Open();
  ASSERT_FALSE(store->Save("t-1"));
  // 8193 bytes are refused before either the store or the in-memory token is touched.
  EXPECT_EQ(store->Save(std::string(kMaxStoredTokenBytes + 1, 'x')).Text(),
            "store token: longer than 8192 bytes");
  EXPECT_EQ(store->Load(), "t-1");
  EXPECT_EQ(state_->secrets[kTokenSecretKey], "t-1");
}

}  // namespace
}  // namespace torvik::core
