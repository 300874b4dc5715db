/*
 * Tests of the account operations driven through App: password sign-in, registration, guest
 * sign-in, auto-login with a token, and sign-out. They run against the in-process mock backend and
 * against real HTTP servers on loopback, whose handlers can hold a reply until the test lets it
 * go. The overlap tests start App calls on an io_context of their own and step it, so they can see
 * a second transition parked on the transition mutex while the first is held at the server. The
 * sign-out tests choose the revoke's reply and move a FakeClock past Accounts::kRevokeWait. The
 * hardware-identifier tests switch the saved server between two servers and read the "hwid" each
 * one received.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "api/mock/token.h"
#include "base/task.h"
#include "core/app.h"
#include "identity/hwid.h"
#include "net/testing/test_http_server.h"

namespace torvik::core {
namespace {

// The account operations against the in-process mock backend.
class AccountTest : public ::testing::Test {
 protected:
  // Each test starts from an App that has already run startup, so the fixed identifier from
  // collect_hwid has been handed to Accounts::SetHWID before any sign-in.
  AccountTest() {
    AppEnvironment env;
    env.clock = &clock_;
    env.executor = io_.executor();
    env.config = std::make_shared<store::ConfigFile>(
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
    // `first` is a mark taken from GetLogs().size() before the calls under test. The loop drops
    // the first 13 characters of each line, so the expectations compare only the message text. A
    // line shorter than 13 characters would make substr throw std::out_of_range.
    for (size_t i = first; i < lines.size(); ++i) messages.push_back(lines[i].substr(13));
    return messages;
  }

  IoThreads io_{1};
  FakeClock clock_;
  std::unique_ptr<App> app_;
};

// A failed sign-in must leave the earlier user in place. The exact log list also shows that each
// attempt logs one line when it starts and one with its outcome, and that the password appears in
// neither.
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
  // In the mock a token is MockToken of the user ID, so the expected token follows from whatever
  // ID the mock assigned to the guest.
  EXPECT_EQ(guest->Token, api::mock::MockToken(guest->UserID));

  size_t mark = app_->GetLogs().size();
  RunSync(app_->Logout());
  EXPECT_EQ(app_->user(), nullptr);
  EXPECT_EQ(app_->authToken(), "");
  EXPECT_EQ(LogsSince(mark), std::vector<std::string>{"auth: logout"});
  // The sign-out revoked the token; the next sign-in makes it valid again.
  EXPECT_EQ(RunSync(app_->AutoLogin(guest->Token)).error().Text(), "token not found");
  ASSERT_TRUE(RunSync(app_->LoginAsGuest()).ok());

  auto again = RunSync(app_->AutoLogin(guest->Token));
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->UserID, guest->UserID);
  EXPECT_TRUE(again->IsGuest);
  // A string the mock cannot read as a token fails with a different error from a revoked one.
  EXPECT_EQ(RunSync(app_->AutoLogin("nonsense")).error().Text(), "invalid token");
  EXPECT_EQ(app_->user()->ID, guest->UserID);  // a failed auto-login changes nothing
}

// Signing out with nobody signed in still logs the sign-out and does nothing else, because the
// local sign-out has no precondition.
TEST_F(AccountTest, RegisterAndLogoutWhileSignedOut) {
  size_t mark = app_->GetLogs().size();
  RunSync(app_->Logout());
  EXPECT_EQ(LogsSince(mark), std::vector<std::string>{"auth: logout"});

  auto registered = RunSync(app_->Register("bob", "bob@example.org", "secret", ""));
  ASSERT_TRUE(registered.ok());
  EXPECT_FALSE(registered->IsGuest);
  EXPECT_EQ(registered->UserID, "mock-user-00000002");
  // This scans every log line since start-up, not only those after `mark`, for the password.
  for (const auto& line : app_->GetLogs()) EXPECT_EQ(line.find("secret"), std::string::npos);

  // The account's balance monitor polls with its token: signing out revokes it, and the
  // monitor goes with it, so that a guest signing in next is not judged by bob's balance.
  EXPECT_NE(app_->accounts().Monitor(), nullptr);
  RunSync(app_->Logout());
  EXPECT_EQ(app_->accounts().Monitor(), nullptr);
  ASSERT_TRUE(RunSync(app_->LoginAsGuest()).ok());
  EXPECT_EQ(app_->accounts().Monitor(), nullptr);
}

// An app started against the service at `origin` over HTTP, on `clock` and `io`'s loop.
std::unique_ptr<App> AppOnService(FakeClock& clock, IoThreads& io, const std::string& origin) {
  // This is the same environment as AccountTest's, except that wire_services passes the base URL
  // through, so the backend speaks HTTP to `origin`. No collect_hwid is set, so startup leaves the
  // identifier at identity::kUnknownHWID. `origin` goes in as App's dev_api_url.
  AppEnvironment env;
  env.clock = &clock;
  env.executor = io.executor();
  env.config = std::make_shared<store::ConfigFile>(
      [] { return Result<std::string>(Error::New("no settings in this test")); }, "https://x");
  env.wire_services = [](const std::string& base_url, LogFunc logf) {
    return WireServices(base_url, std::move(logf), {});
  };
  env.log_to_stderr = false;
  auto app = std::make_unique<App>(std::move(env), "", origin);
  RunSync(app->startup(Context::Background()));
  return app;
}

// Sign-ins against the service's HTTP API on a real server on loopback, whose replies to
// "anna" wait until the test lets them go. The app's calls run on a loop the test drives, so
// the test knows where each call stands.
class OverlappingSignInTest : public ::testing::Test {
 protected:
  // The handler runs on the server's thread. A request whose body names "anna" blocks on
  // release_anna_ until Release, so her sign-in keeps holding the transition mutex. Any other
  // login succeeds only with the password "right"; everything else gets a 401.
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
    app_ = AppOnService(clock_, io_, server_.Origin());
  }
  // The destructor body runs before the members are destroyed, so a handler still blocked on
  // anna's reply is let go before server_ is torn down.
  ~OverlappingSignInTest() override { Release(); }

  static net::testing::TestReply Account(const std::string& id, const std::string& name) {
    return {.body = R"({"id":")" + id + R"(","name":")" + name +
                    R"(","balance":1,"is_guest":false,"token":"token-)" + name + R"("})"};
  }

  void Release() {
    // released_ keeps set_value from being called twice on one promise, which would throw
    // std::future_error.
    if (!released_) {
      released_ = true;
      release_promise_.set_value();
    }
  }

  // Starts a sign-in on the test's loop.
  std::shared_ptr<std::optional<Result<LoginResult>>> StartLogin(std::string login,
                                                                 std::string password) {
    // The optional is shared with the completion callback. It stays empty until the sign-in
    // finishes, which the test checks with has_value().
    auto result = std::make_shared<std::optional<Result<LoginResult>>>();
    SpawnThen<Result<LoginResult>>(loop_.get_executor(),
                                   app_->Login(std::move(login), std::move(password)),
                                   [result](Result<LoginResult> r) { result->emplace(r); });
    return result;
  }

  // Runs the test's loop until `done` holds.
  void RunUntil(const std::function<bool()>& done) {
    // restart is needed because an io_context that ran out of work stays stopped. The 20 ms slices
    // keep the loop responsive, but it never returns if `done` never becomes true.
    while (!done()) {
      loop_.restart();
      loop_.run_one_for(std::chrono::milliseconds(20));
    }
  }
  void Drain() {
    // Drain runs only the handlers that are ready now, without blocking. That is enough to start
    // both sign-ins up to their first wait.
    loop_.restart();
    loop_.poll();
  }

  FakeClock clock_;
  IoThreads io_{1};
  asio::io_context loop_;
  std::promise<void> release_promise_;
  // This is declared after release_promise_, so the promise already exists when this initializer
  // takes its future. It is shared so that the server's handler can wait on it.
  std::shared_future<void> release_anna_ = release_promise_.get_future().share();
  bool released_ = false;
  net::testing::TestHttpServer server_;
  // app_ is declared last, so it is destroyed first, before the server it calls and before the
  // loop.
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
    // Only anna's request reaches the server. Boris's sign-in is parked on the transition mutex,
    // which the Waiting() count confirms.
    ASSERT_TRUE(server_.WaitForRequests(requests + 1));
    EXPECT_EQ(app_->transitions().Waiting(), 1u);  // the second waits its turn
    Release();
    RunUntil([&] { return first->has_value() && second->has_value(); });

    ASSERT_TRUE((*first)->ok()) << (*first)->error().Text();
    EXPECT_EQ((*first)->value().Token, "token-anna");
    EXPECT_EQ((*second)->ok(), std::string(c.second_password) == "right");
    ASSERT_NE(app_->user(), nullptr);
    EXPECT_EQ(app_->user()->ID, c.user_after);
    // The backend's token must belong to the stored user; "token-" plus the name mirrors the reply
    // that Account builds.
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
  // Logout yields void, so it is wrapped in a coroutine returning int to give SpawnThen a value
  // for its callback.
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
  // The sign-in succeeded and the queued sign-out then cleared the user, so the transitions ran in
  // the order they were called.
  EXPECT_EQ(app_->user(), nullptr);
}

// Signing out against the service's HTTP API on a real server on loopback, which forgets
// the tokens it is asked to revoke. Its answer to the revoke is the test's to choose; a held
// one waits until the test lets it go.
class SignOutTest : public ::testing::Test {
 protected:
  SignOutTest() {
    // Every login returns token t-1. /api/me accepts only "Bearer t-1", and only until it is
    // revoked; otherwise it answers 401 with the service's message, which AutoLogin then reports
    // as its error.
    server_.Handle("/api/auth/login", [](const net::testing::TestRequest&) {
      return net::testing::TestReply{
          .body = R"({"id":"u-anna","name":"anna","balance":1,"is_guest":false,"token":"t-1"})"};
    });
    server_.Handle("/api/me", [this](const net::testing::TestRequest& req) {
      std::lock_guard lock(mu_);
      if (req.Header("Authorization") != "Bearer t-1" || revoked_) {
        return net::testing::TestReply{.status = 401, .body = R"({"message":"Сессия истекла"})"};
      }
      return net::testing::TestReply{
          .body = R"({"id":"u-anna","name":"anna","balance":1,"is_guest":false})"};
    });
    server_.Handle("/api/auth/logout", [this](const net::testing::TestRequest& req) {
      // The wait happens before mu_ is taken, so Revoked() and the /api/me handler are not blocked
      // while the revoke is held.
      if (hold_) release_.wait();
      std::lock_guard lock(mu_);
      // Only a 200 reply carrying t-1 forgets the token. With a failure reply the token stays
      // valid on the service.
      if (logout_reply_.status == 200 && req.Header("Authorization") == "Bearer t-1") {
        revoked_ = true;
      }
      return logout_reply_;
    });
    app_ = AppOnService(clock_, io_, server_.Origin());
  }
  ~SignOutTest() override { Release(); }

  void Release() {
    // Release does nothing unless hold_ is set, since otherwise no handler waits on the future.
    if (hold_ && !released_) {
      released_ = true;
      release_promise_.set_value();
    }
  }
  bool Revoked() {
    std::lock_guard lock(mu_);
    return revoked_;
  }
  std::vector<std::string> LogsSince(size_t first) const {
    auto lines = app_->GetLogs();
    std::vector<std::string> messages;
    for (size_t i = first; i < lines.size(); ++i) messages.push_back(lines[i].substr(13));
    return messages;
  }
  std::vector<std::string> AuthLogsSince(size_t first) const {
    // This keeps only lines starting with "auth: ", so log lines from other parts of the app do
    // not affect the comparison.
    std::vector<std::string> auth;
    for (auto& line : LogsSince(first)) {
      if (line.starts_with("auth: ")) auth.push_back(std::move(line));
    }
    return auth;
  }

  FakeClock clock_;
  IoThreads io_{1};
  asio::io_context loop_;
  std::mutex mu_;  // guards the two below
  net::testing::TestReply logout_reply_;
  bool revoked_ = false;
  bool hold_ = false;
  std::promise<void> release_promise_;
  std::shared_future<void> release_ = release_promise_.get_future().share();
  bool released_ = false;
  net::testing::TestHttpServer server_;
  std::unique_ptr<App> app_;
};

TEST_F(SignOutTest, TheServiceForgetsTheTokenAndAFailureOnlyReachesTheLog) {
  struct Case {
    std::string name;
    net::testing::TestReply reply;
    std::vector<std::string> logs;
    std::string auto_login_after;  // the error of AutoLogin with the old token; "" for none
  };
  // With a 500 reply the service keeps the token, so the old token still signs in. The revoke's
  // failure shows up only as a second log line carrying the service's message.
  const Case cases[] = {
      {"revoked", {.body = "{}"}, {"auth: logout"}, "Сессия истекла"},
      {"the service fails",
       {.status = 500, .body = R"({"message":"сервис недоступен"})"},
       {"auth: logout", "auth: logout: revoke token: сервис недоступен"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      logout_reply_ = c.reply;
      // revoked_ is reset for each case because every login returns the same t-1. A revoke left
      // over from the first case would otherwise reject the second case's token.
      revoked_ = false;
    }
    auto login = RunSync(app_->Login("anna", "x"));
    ASSERT_TRUE(login.ok()) << login.error().Text();
    const size_t mark = app_->GetLogs().size();
    RunSync(app_->Logout());
    EXPECT_EQ(app_->user(), nullptr);
    EXPECT_EQ(app_->authToken(), "");
    // Logout has waited for the revoke here, so the revoke is the last request the server
    // recorded, and it carries the token that this sign-in returned.
    EXPECT_EQ(server_.Requests().back().Header("Authorization"), "Bearer " + login->Token);
    EXPECT_EQ(AuthLogsSince(mark), c.logs);
    EXPECT_EQ(RunSync(app_->AutoLogin(login->Token)).error().Text(), c.auto_login_after);
  }
}

TEST_F(SignOutTest, ASilentServiceHoldsTheSignOutUpForTwoSecondsAtMost) {
  // hold_ is set before the sign-in, but only the logout handler waits on it.
  hold_ = true;
  logout_reply_ = {.body = "{}"};
  ASSERT_TRUE(RunSync(app_->Login("anna", "x")).ok());
  const size_t requests = server_.RequestCount();
  bool logged_out = false;
  SpawnThen<int>(
      loop_.get_executor(),
      [](App* app) -> Awaitable<int> {
        co_await app->Logout();
        co_return 0;
      }(app_.get()),
      [&logged_out](int) { logged_out = true; });
  // The test's thread runs the sign-out: once it has signed out locally, it waits.
  while (app_->user() != nullptr) {
    loop_.restart();
    loop_.run_one_for(std::chrono::milliseconds(20));
  }
  loop_.restart();
  loop_.poll();
  EXPECT_EQ(app_->authToken(), "");
  ASSERT_TRUE(server_.WaitForRequests(requests + 1));  // the revoke is under way
  // Logout is still waiting: the fake clock has not moved, so the kRevokeWait timer cannot fire
  // however long the server takes.
  EXPECT_FALSE(logged_out);

  // Advancing by exactly kRevokeWait fires the timer, and Logout returns while the revoke is still
  // held at the server.
  clock_.Advance(Accounts::kRevokeWait);
  while (!logged_out) {
    loop_.restart();
    loop_.run_one_for(std::chrono::milliseconds(20));
  }
  // The revoke goes on and the service forgets the token once it is let go.
  Release();
  // This polls for up to 1000 × 5 ms, because the revoke finishes on the account's task after
  // Logout has already returned.
  for (int i = 0; i < 1000 && !Revoked(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(RunSync(app_->AutoLogin("t-1")).error().Text(), "Сессия истекла");
}

// The hardware identifier as two real services on loopback see it: each gets a value of its
// own, never the machine's identifier, and changing the server changes the value sent.
class ServerHWIDTest : public ::testing::Test {
 protected:
  ServerHWIDTest() {
    // mkdtemp replaces the trailing XXXXXX in place, hence dir.data(). On success the name is
    // unique.
    std::string dir = (std::filesystem::temp_directory_path() / "server_hwid_test.XXXXXX").string();
    EXPECT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    for (auto* server : {&a_, &b_}) {
      const std::string account = R"({"id":"u1","name":"anna","balance":1,"token":"t-1"})";
      for (const char* path : {"/api/auth/login", "/api/auth/guest", "/api/auth/register"}) {
        server->Handle(path, net::testing::TestReply{.body = account});
      }
    }
    // The config file names server A and is written before the App is built, so startup reads it
    // and wires A.
    std::ofstream(dir_ / "config.json") << R"({"server_url": ")" << a_.Origin() << R"("})";
    AppEnvironment env;
    env.clock = &clock_;
    env.executor = io_.executor();
    env.config = std::make_shared<store::ConfigFile>(
        [this] { return Result<std::string>((dir_ / "config.json").string()); }, "https://x");
    env.wire_services = [](const std::string& base_url, LogFunc logf) {
      return WireServices(base_url, std::move(logf), {});
    };
    env.collect_hwid = [] { return Result<std::string>(std::string(kMachine)); };
    env.log_to_stderr = false;
    app_ = std::make_unique<App>(std::move(env), "", "");
    RunSync(app_->startup(Context::Background()));
  }
  ~ServerHWIDTest() override {
    // The App is destroyed before the directory holding its config file is removed.
    app_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The "hwid" of the last sign-in `server` received (balance polls come in between).
  static std::string SentHWID(const net::testing::TestHttpServer& server) {
    auto requests = server.Requests();
    // The loop walks back from the newest request, skipping paths outside /api/auth/.
    // body.at("hwid") throws if the sign-in body has no such field.
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (!it->Path().starts_with("/api/auth/")) continue;
      const auto body = boost::json::parse(it->body);
      return std::string(body.at("hwid").as_string());
    }
    return "(no sign-in)";
  }
  static size_t SignIns(const net::testing::TestHttpServer& server) {
    size_t count = 0;
    // Each bool adds 0 or 1 to the count.
    for (const auto& request : server.Requests()) count += request.Path().starts_with("/api/auth/");
    return count;
  }
  static std::string ValueFor(const std::string& base_url) {
    // This dereferences the Result, which presumes that ServerHWID succeeds for these origins.
    return *identity::ServerHWID(kMachine, base_url);
  }

  static constexpr const char* kMachine =
      "3f9a0c1d5e7b2468ace13579bdf02468ace13579bdf02468ace13579bdf02468";
  FakeClock clock_;
  IoThreads io_{1};
  std::filesystem::path dir_;
  net::testing::TestHttpServer a_;
  net::testing::TestHttpServer b_;
  std::unique_ptr<App> app_;
};

TEST_F(ServerHWIDTest, EachServerGetsItsOwnValueAndChangingTheServerRecomputesIt) {
  const std::string value_a = ValueFor(a_.Origin());
  const std::string value_b = ValueFor(b_.Origin());
  ASSERT_NE(value_a, value_b);
  ASSERT_NE(value_a, kMachine);
  // This is server A written with an upper-case scheme; the steps expect A's value for it all the
  // same.
  const std::string a_written_otherwise = "HTTP://127.0.0.1:" + std::to_string(a_.port());
  const struct {
    const char* name;
    std::string save;  // "" keeps the server of start-up
    net::testing::TestHttpServer* server;
    std::function<Result<LoginResult>(App&)> sign_in;
    std::string want;
  } steps[] = {
      {"guest on A at start", "", &a_, [](App& app) { return RunSync(app.LoginAsGuest()); },
       value_a},
      {"login on B", b_.Origin(), &b_, [](App& app) { return RunSync(app.Login("anna", "x")); },
       value_b},
      {"register on A written otherwise", a_written_otherwise, &a_,
       [](App& app) { return RunSync(app.Register("anna", "a@x.test", "password", "")); }, value_a},
      {"guest on B", b_.Origin(), &b_, [](App& app) { return RunSync(app.LoginAsGuest()); },
       value_b},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.save.empty()) {
      // SaveConfig returns a falsy Error on success. The step then shows the app talking to the
      // newly saved server.
      ASSERT_FALSE(app_->SaveConfig(step.save));
    }
    EXPECT_EQ(app_->GetHWID(), step.want);
    EXPECT_EQ(app_->GetStatus().HWID, step.want);
    auto signed_in = step.sign_in(*app_);
    ASSERT_TRUE(signed_in.ok()) << signed_in.error().Text();
    EXPECT_EQ(SentHWID(*step.server), step.want);
  }
  // Two sign-ins on each server means no step's sign-in went to the other server.
  EXPECT_EQ(SignIns(a_), 2u);
  EXPECT_EQ(SignIns(b_), 2u);
}

TEST(ServerHWIDMockTest, TheInProcessMockGetsAValueToo) {
  FakeClock clock;
  IoThreads io{1};
  AppEnvironment env;
  env.clock = &clock;
  env.executor = io.executor();
  env.config = std::make_shared<store::ConfigFile>(
      [] { return Result<std::string>(Error::New("no settings in this test")); }, "https://x");
  env.wire_services = [](const std::string&, LogFunc logf) {
    return WireServices("", std::move(logf), {});
  };
  env.collect_hwid = [] { return Result<std::string>(std::string("machine-a")); };
  env.log_to_stderr = false;
  App app(std::move(env), "", "");
  RunSync(app.startup(Context::Background()));
  app.initServices("");  // start-up wired the settings' address; this is the mock's
  // The value the mock expects is ServerHWID of the machine's identifier with an empty base URL.
  const std::string want = *identity::ServerHWID("machine-a", "");
  EXPECT_EQ(app.GetHWID(), want);
  auto guest = RunSync(app.LoginAsGuest());
  ASSERT_TRUE(guest.ok()) << guest.error().Text();
  EXPECT_EQ(app.user()->HWID, want);  // what the mock bound the guest to
}

}  // namespace
}  // namespace torvik::core
