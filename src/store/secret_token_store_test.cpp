/*
 * Tests SecretTokenStore through OpenTokenStore over a fake secret store whose state outlives each
 * token store, so opening again acts as the next run of the program. The checks cover what reaches
 * the fake (entries keyed by account and server, labels, read counts), what Load answers from
 * memory, and the exact log lines for a working, absent or failing secret service.
 */
#include "store/secret_token_store.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace torvik::store {
namespace {

// A secret store in memory that counts its reads and can be made to fail or vanish.
class FakeSecretStore : public secret_store::SecretStore {
 public:
  // Shared with the test through a shared_ptr, so the test can set available and failing and
  // inspect reads, labels and secrets while the token store owns the fake, and after it is gone.
  struct State {
    bool available = true;
    bool failing = false;
    int reads = 0;
    std::vector<std::string> labels;
    std::map<std::pair<std::string, std::string>, std::string> secrets;  // by account, server
  };
  explicit FakeSecretStore(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool Available() override { return state_->available; }
  // Counts every read, including a failing one; a missing entry answers "" rather than an error.
  Result<std::string> Load(const secret_store::SecretKey& key) override {
    ++state_->reads;
    if (state_->failing) return Error::New("secret service: read: locked");
    auto it = state_->secrets.find({key.account, key.server});
    return it == state_->secrets.end() ? "" : it->second;
  }
  Error Save(const secret_store::SecretKey& key, const std::string& label,
             const std::string& secret) override {
    if (state_->failing) return Error::New("secret service: save: locked");
    // Overwrites any entry of the same account and server and records one label per successful
    // save.
    state_->secrets[{key.account, key.server}] = secret;
    state_->labels.push_back(label);
    return {};
  }
  Error Forget(const secret_store::SecretKey& key) override {
    if (state_->failing) return Error::New("secret service: forget: locked");
    state_->secrets.erase({key.account, key.server});
    return {};
  }

 private:
  std::shared_ptr<State> state_;
};

class SecretTokenStoreTest : public ::testing::Test {
 protected:
  // Each call builds a new token store over a new fake sharing state_, as a fresh run would, and
  // gathers its log lines into lines_.
  std::unique_ptr<TokenStore> Open() {
    return OpenTokenStore(std::make_unique<FakeSecretStore>(state_),
                          LogFunc([this](const std::string& line) { lines_.push_back(line); }));
  }

  std::shared_ptr<FakeSecretStore::State> state_ = std::make_shared<FakeSecretStore::State>();
  std::vector<std::string> lines_;
};

const std::string kServerA = "https://a.example";
const std::string kServerB = "http://127.0.0.1:8080";

// The fake's key for a server's token: account kTokenSecretKey with the server text exactly as
// given.
std::pair<std::string, std::string> EntryOf(const std::string& server) {
  return {kTokenSecretKey, server};
}

TEST_F(SecretTokenStoreTest, KeepsTheTokenInTheSecretStoreForTheNextRun) {
  auto first = Open();
  EXPECT_EQ(first->Load(kServerA), "");
  EXPECT_FALSE(first->Save(kServerA, "t-1"));
  EXPECT_EQ(state_->secrets[EntryOf(kServerA)], "t-1");
  EXPECT_EQ(state_->labels,
            std::vector<std::string>{"torvik.lan: токен входа (https://a.example)"});
  // Dropping the first store leaves only state_, so the next store must read the token back from
  // the fake.
  first.reset();

  auto next = Open();
  EXPECT_EQ(next->Load(kServerA), "t-1");
  EXPECT_EQ(next->Load(kServerA), "t-1");
  EXPECT_EQ(state_->reads, 2);  // once per run
  next->Forget(kServerA);
  EXPECT_FALSE(state_->secrets.contains(EntryOf(kServerA)));
  EXPECT_EQ(next->Load(kServerA), "");
  // One such line per Open, as the secret service answered both times.
  EXPECT_EQ(lines_, std::vector<std::string>(
                        2, "token store: the sign-in token is kept by the secret service"));
}

TEST_F(SecretTokenStoreTest, EachServerHasATokenOfItsOwn) {
  // An entry of an earlier version, without a server, is no server's token.
  state_->secrets[EntryOf("")] = "t-mock";
  // Differs from kServerA only by the trailing slash, so the exact-match lookup must never answer
  // it for kServerA.
  state_->secrets[{kTokenSecretKey, "https://a.example/"}] = "t-elsewhere";
  auto store = Open();
  EXPECT_FALSE(store->Save(kServerA, "t-a"));
  EXPECT_EQ(store->Load(kServerB), "");
  EXPECT_FALSE(store->Save(kServerB, "t-b"));
  store->Forget(kServerB);
  EXPECT_EQ(store->Load(kServerA), "t-a");
  EXPECT_EQ(store->Load(kServerB), "");
  store.reset();

  auto next = Open();
  EXPECT_EQ(next->Load(kServerA), "t-a");
  EXPECT_EQ(next->Load(kServerB), "");
  // The entry under "" is still answered, but only for the server "".
  EXPECT_EQ(next->Load(""), "t-mock");
}

TEST_F(SecretTokenStoreTest, WithoutASecretServiceTheTokenLivesInMemoryForThisRun) {
  state_->available = false;
  auto store = Open();
  EXPECT_FALSE(store->Save(kServerA, "t-1"));
  EXPECT_EQ(store->Load(kServerA), "t-1");
  EXPECT_EQ(store->Load(kServerB), "");
  EXPECT_TRUE(state_->secrets.empty());
  // Without a service the fake is never read or written; Save still succeeds and Load answers from
  // memory.
  EXPECT_EQ(state_->reads, 0);
  EXPECT_EQ(lines_, std::vector<std::string>{kTokenInMemoryLine});
}

TEST_F(SecretTokenStoreTest, AFailingStoreKeepsTheTokenForThisRunAndSaysSo) {
  auto store = Open();
  // Failing is set after Open, so Open still finds the service and logs it as keeping the token.
  state_->failing = true;
  EXPECT_EQ(store->Load(kServerA), "");
  // The save failure is logged, not returned: Save reports no error and later Loads answer the
  // token from memory.
  EXPECT_FALSE(store->Save(kServerA, "t-secret"));
  EXPECT_EQ(store->Load(kServerA), "t-secret");
  store->Forget(kServerA);
  EXPECT_EQ(store->Load(kServerA), "");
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
  ASSERT_FALSE(store->Save(kServerA, "t-1"));
  // One byte over kMaxStoredTokenBytes is refused with TokenTooLong's text, leaving both the
  // remembered token and the stored entry unchanged.
  EXPECT_EQ(store->Save(kServerA, std::string(kMaxStoredTokenBytes + 1, 'x')).Text(),
            "store token: longer than 8192 bytes");
  EXPECT_EQ(store->Load(kServerA), "t-1");
  EXPECT_EQ(state_->secrets[EntryOf(kServerA)], "t-1");
}

}  // namespace
}  // namespace torvik::store
