/*
 * Tests the bridge methods GetStoredToken, StoreToken and ForgetStoredToken, bound over a token
 * store keyed by server address. Results are compared as JSON text: "null" for a call that returns
 * nothing, and a quoted string for a token. The first fixture takes the server from a field that
 * the test changes. The second builds a full App over a settings file in a temporary directory and
 * takes the server from its settings.
 */
#include "store/token_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/task.h"
#include "core/app_bindings.h"

namespace torvik::core {
namespace {

class TokenStoreBindingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server function is called at each bound call, so changing server_ takes effect at the
    // next Call.
    BindTokenStore(bridge_, store_, [this] { return server_; });
  }

  Result<std::string> Call(std::string method, boost::json::array args = {}) {
    return RunSync(bridge_.Call(Context::Background(), std::move(method), std::move(args)));
  }

  std::string server_ = "https://a.example";
  store::MemoryTokenStore store_;
  Bridge bridge_;
};

TEST_F(TokenStoreBindingsTest, StoresReplacesAndForgetsTheToken) {
  EXPECT_EQ(*Call("GetStoredToken"), R"("")");
  EXPECT_EQ(*Call("StoreToken", {"t-1"}), "null");
  EXPECT_EQ(*Call("GetStoredToken"), R"("t-1")");
  EXPECT_EQ(*Call("StoreToken", {"t-2"}), "null");
  EXPECT_EQ(*Call("GetStoredToken"), R"("t-2")");
  EXPECT_EQ(*Call("ForgetStoredToken"), "null");
  EXPECT_EQ(*Call("GetStoredToken"), R"("")");
  // Forgetting twice, and storing "" after a token, both leave nothing stored.
  EXPECT_EQ(*Call("ForgetStoredToken"), "null");
  ASSERT_TRUE(Call("StoreToken", {"t-3"}).ok());
  ASSERT_TRUE(Call("StoreToken", {""}).ok());
  // Reads the store directly to show that the "" save left nothing under this server.
  EXPECT_EQ(store_.Load(server_), "");
}

TEST_F(TokenStoreBindingsTest, EachCallActsOnTheCurrentServersToken) {
  ASSERT_TRUE(Call("StoreToken", {"t-a"}).ok());
  server_ = "https://b.example";
  EXPECT_EQ(*Call("GetStoredToken"), R"("")");
  ASSERT_TRUE(Call("StoreToken", {"t-b"}).ok());
  ASSERT_TRUE(Call("ForgetStoredToken").ok());
  server_ = "https://a.example";
  EXPECT_EQ(*Call("GetStoredToken"), R"("t-a")");
  // The Forget made while b was current removed only b's token.
  EXPECT_EQ(store_.Load("https://b.example"), "");
}

TEST_F(TokenStoreBindingsTest, RefusesBadInputAndKeepsTheStoredToken) {
  ASSERT_TRUE(Call("StoreToken", {"kept"}).ok());
  // Each case is a StoreToken call that must fail: the argument count and argument type are
  // checked, then the length limit, and none of these failures changes what is stored.
  const struct {
    const char* name;
    boost::json::array args;
    const char* error;
  } cases[] = {
      {"no argument", {}, "StoreToken: expected 1 arguments, got 0"},
      {"a number", {42}, "StoreToken: argument 1: expected a string, got number"},
      {"a server as a second argument",
       {"t-x", "https://b.example"},
       "StoreToken: expected 1 arguments, got 2"},
      {"too long",
       {boost::json::string(store::kMaxStoredTokenBytes + 1, 'x')},
       "store token: longer than 8192 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = Call("StoreToken", c.args);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().Text(), c.error);
  }
  EXPECT_EQ(store_.Load(server_), "kept");
  EXPECT_EQ(store_.Load("https://b.example"), "");
  // The longest token allowed is kept whole.
  ASSERT_TRUE(Call("StoreToken", {boost::json::string(store::kMaxStoredTokenBytes, 'y')}).ok());
  EXPECT_EQ(store_.Load(server_).size(), store::kMaxStoredTokenBytes);
}

// The bound methods against an app whose server the settings change: a token stored while
// one server is current is never answered while another is.
class TokenPerServerTest : public ::testing::Test {
 protected:
  TokenPerServerTest() {
    std::string dir =
        (std::filesystem::temp_directory_path() / "token_server_test.XXXXXX").string();
    // mkdtemp replaces the XXXXXX suffix in place, so dir then holds the path of the created
    // directory.
    EXPECT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    AppEnvironment env;
    env.executor = io_.executor();
    env.config = std::make_shared<store::ConfigFile>(
        [this] { return Result<std::string>((dir_ / "config.json").string()); },
        "https://torvik.lan");
    // The services are empty because the test needs only the settings, not a backend.
    env.wire_services = [](const std::string&, LogFunc) { return WiredServices{}; };
    env.log_to_stderr = false;
    app_ = std::make_unique<App>(std::move(env), "", "");
    RunSync(app_->startup(Context::Background()));
    BindApp(bridge_, *app_);
    BindTokenStore(bridge_, store_, *app_);
  }
  ~TokenPerServerTest() override {
    // The app is destroyed before its settings directory is removed.
    app_.reset();
    std::filesystem::remove_all(dir_);
  }

  Result<std::string> Call(std::string method, boost::json::array args = {}) {
    return RunSync(bridge_.Call(Context::Background(), std::move(method), std::move(args)));
  }

  IoThreads io_{1};
  std::filesystem::path dir_;
  std::unique_ptr<App> app_;
  store::MemoryTokenStore store_;
  Bridge bridge_;
};

TEST_F(TokenPerServerTest, SwitchingServersNeverAnswersAnotherServersToken) {
  const struct {
    const char* save;   // the address saved in the settings screen; "" keeps the current one
    const char* store;  // stored while it is current; "" for none
    const char* want;   // GetStoredToken then
  } steps[] = {
      {"", "t-default", "t-default"},  // the default address of start-up
      {"https://a.example", "", ""},
      {"https://a.example", "t-a", "t-a"},
      {"http://127.0.0.1:8080", "", ""},
      {"HTTPS://A.example:443/", "", "t-a"},  // A again, written otherwise
      {"https://torvik.lan", "", "t-default"},
      {"https://a.example:8443", "", ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.save) + " " + step.store);
    if (*step.save) {
      ASSERT_TRUE(Call("SaveConfig", {step.save}).ok());
    }
    if (*step.store) {
      ASSERT_TRUE(Call("StoreToken", {step.store}).ok());
    }
    EXPECT_EQ(*Call("GetStoredToken"), std::string("\"") + step.want + "\"");
  }
}

}  // namespace
}  // namespace torvik::core
