#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "api/mock/token.h"
#include "base/task.h"
#include "core/app.h"
#include "net/testing/test_http_server.h"

namespace torvik::core {
namespace {

// The account operations against the in-process mock backend.
class AccountTest : public ::testing::Test {
 protected:
  AccountTest() {
    AppEnvironment env;
    env.clock = &clock_;
    env.executor = io_.executor();
    env.config = std::make_shared<ConfigFile>(
        [] { return Result<std::string>(Error::New("no settings in this test")); }, "https://x");
    // The mock backend whatever the address.
    env.wire_services = [](const std::string&, LogFunc logf) {
      return WireServices("", std::move(logf), {});
    };
    env.collect_hwid = [] { return Result<std::string>(std::string("machine-a")); };
    env.log_to_stderr = false;
    app_ = std::make_unique<App>(std::move(env), "", "");
    RunSync(app_->startup(Context::Background()));
  }

  std::vector<std::string> LogsSince(size_t first) const {
    auto lines = app_->GetLogs();
    std::vector<std::string> messages;
    for (size_t i = first; i < lines.size(); ++i) messages.push_back(lines[i].substr(13));
    return messages;
  }

  IoThreads io_{1};
  FakeClock clock_;
  std::unique_ptr<App> app_;
};

TEST_F(AccountTest, LoginFailureKeepsTheSignedInUser) {
  size_t mark = app_->GetLogs().size();
  auto ok = RunSync(app_->Login("alice", "pebble"));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->UserID, "iplj-wdgum-53841317-3299");
  EXPECT_FALSE(ok->IsGuest);
  EXPECT_EQ(ok->Balance, 250);
  EXPECT_EQ(ok->Token, "mock-token-iplj-wdgum-53841317-3299");

  auto bad = RunSync(app_->Login("alice", "wrong"));
  EXPECT_EQ(bad.error().Text(), "invalid credentials");
  EXPECT_EQ(app_->user()->Username, "alice");
  EXPECT_EQ(LogsSince(mark), (std::vector<std::string>{
                                 "auth: login username=\"alice\"",
                                 "auth: login ok user_id=iplj-wdgum-53841317-3299",
                                 "auth: login username=\"alice\"",
                                 "auth: login error: invalid credentials",
                             }));
}

TEST_F(AccountTest, GuestSignInAndAutoLoginWithTheMockToken) {
  auto guest = RunSync(app_->LoginAsGuest());
  ASSERT_TRUE(guest.ok());
  EXPECT_TRUE(guest->IsGuest);
  EXPECT_EQ(guest->Balance, 0);
  EXPECT_EQ(guest->Username, "guest_2");
  EXPECT_EQ(guest->Token, api::mock::MockToken(guest->UserID));

  RunSync(app_->Logout());
  EXPECT_EQ(app_->user(), nullptr);
  EXPECT_EQ(app_->authToken(), "");

  auto again = RunSync(app_->AutoLogin(guest->Token));
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->UserID, guest->UserID);
  EXPECT_TRUE(again->IsGuest);
  EXPECT_EQ(RunSync(app_->AutoLogin("nonsense")).error().Text(), "invalid token");
  EXPECT_EQ(app_->user()->ID, guest->UserID);  // a failed auto-login changes nothing
}

TEST_F(AccountTest, RegisterAndLogoutWhileSignedOut) {
  size_t mark = app_->GetLogs().size();
  RunSync(app_->Logout());
  EXPECT_EQ(LogsSince(mark), std::vector<std::string>{"auth: logout"});

  auto registered = RunSync(app_->Register("bob", "bob@example.org", "secret", ""));
  ASSERT_TRUE(registered.ok());
  EXPECT_FALSE(registered->IsGuest);
  EXPECT_EQ(registered->UserID, "mock-user-00000002");
  for (const auto& line : app_->GetLogs()) EXPECT_EQ(line.find("secret"), std::string::npos);
}

// Sign-ins against the service's HTTP API on a real server on loopback, whose replies to
// "anna" wait until the test lets them go. The app's calls run on a loop the test drives, so
// the test knows where each call stands.
class OverlappingSignInTest : public ::testing::Test {
 protected:
  OverlappingSignInTest() {
    server_.Handle("/api/auth/login", [this](const net::testing::TestRequest& req) {
      if (req.body.find(R"("login":"anna")") != std::string::npos) {
        release_anna_.wait();
        return Account("u-anna", "anna");
      }
      if (req.body.find(R"("password":"right")") != std::string::npos) {
        return Account("u-boris", "boris");
      }
      return net::testing::TestReply{.status = 401, .body = R"({"error":"invalid credentials"})"};
    });
    AppEnvironment env;
    env.clock = &clock_;
    env.executor = io_.executor();
    env.config = std::make_shared<ConfigFile>(
        [] { return Result<std::string>(Error::New("no settings in this test")); }, "https://x");
    env.wire_services = [](const std::string& base_url, LogFunc logf) {
      return WireServices(base_url, std::move(logf), {});
    };
    env.log_to_stderr = false;
    app_ = std::make_unique<App>(std::move(env), "", server_.Origin());
    RunSync(app_->startup(Context::Background()));
  }
  ~OverlappingSignInTest() override { Release(); }

  static net::testing::TestReply Account(const std::string& id, const std::string& name) {
    return {.body = R"({"id":")" + id + R"(","name":")" + name +
                    R"(","balance":1,"is_guest":false,"token":"token-)" + name + R"("})"};
  }

  void Release() {
    if (!released_) {
      released_ = true;
      release_promise_.set_value();
    }
  }

  // Starts a sign-in on the test's loop.
  std::shared_ptr<std::optional<Result<LoginResult>>> StartLogin(std::string login,
                                                                 std::string password) {
    auto result = std::make_shared<std::optional<Result<LoginResult>>>();
    SpawnThen<Result<LoginResult>>(loop_.get_executor(),
                                   app_->Login(std::move(login), std::move(password)),
                                   [result](Result<LoginResult> r) { result->emplace(r); });
    return result;
  }

  // Runs the test's loop until `done` holds.
  void RunUntil(const std::function<bool()>& done) {
    while (!done()) {
      loop_.restart();
      loop_.run_one_for(std::chrono::milliseconds(20));
    }
  }
  void Drain() {
    loop_.restart();
    loop_.poll();
  }

  FakeClock clock_;
  IoThreads io_{1};
  asio::io_context loop_;
  std::promise<void> release_promise_;
  std::shared_future<void> release_anna_ = release_promise_.get_future().share();
  bool released_ = false;
  net::testing::TestHttpServer server_;
  std::unique_ptr<App> app_;
};

// Two sign-ins at once: the second waits for the first, so the token in force at the end is
// the one of the user that is stored, whichever of them succeeds.
TEST_F(OverlappingSignInTest, TheTokenMatchesTheStoredUser) {
  struct Case {
    const char* second_password;
    const char* user_after;
  } cases[] = {{"wrong", "u-anna"}, {"right", "u-boris"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second_password);
    const size_t requests = server_.RequestCount();
    auto first = StartLogin("anna", "x");
    auto second = StartLogin("boris", c.second_password);
    Drain();
    ASSERT_TRUE(server_.WaitForRequests(requests + 1));
    EXPECT_EQ(app_->transitions().Waiting(), 1u);  // the second waits its turn
    Release();
    RunUntil([&] { return first->has_value() && second->has_value(); });

    ASSERT_TRUE((*first)->ok()) << (*first)->error().Text();
    EXPECT_EQ((*first)->value().Token, "token-anna");
    EXPECT_EQ((*second)->ok(), std::string(c.second_password) == "right");
    ASSERT_NE(app_->user(), nullptr);
    EXPECT_EQ(app_->user()->ID, c.user_after);
    EXPECT_EQ(app_->authToken(), "token-" + app_->user()->Username);

    // The next round holds anna's reply again.
    release_promise_ = std::promise<void>();
    release_anna_ = release_promise_.get_future().share();
    released_ = false;
  }
}

TEST_F(OverlappingSignInTest, ASignOutBehindASignInComesAfterIt) {
  auto login = StartLogin("anna", "x");
  bool logged_out = false;
  SpawnThen<int>(
      loop_.get_executor(),
      [](App* app) -> Awaitable<int> {
        co_await app->Logout();
        co_return 0;
      }(app_.get()),
      [&logged_out](int) { logged_out = true; });
  Drain();
  ASSERT_TRUE(server_.WaitForRequests(1));
  EXPECT_EQ(app_->transitions().Waiting(), 1u);
  Release();
  RunUntil([&] { return login->has_value() && logged_out; });

  EXPECT_TRUE(login->value().ok());
  EXPECT_EQ(app_->user(), nullptr);
}

}  // namespace
}  // namespace torvik::core
