/*
 * Tests App's sign-in methods against the in-process mock backend. Each test builds a new App on
 * one I/O thread with a fake clock, a settings file that never loads, a fixed hardware id and mock
 * services, then runs startup. RunSync waits for each coroutine, and LogsSince compares only the
 * log messages written after a mark.
 */
#include <gtest/gtest.h>

#include "api/mock/mock.h"
#include "api/mock/token.h"
#include "base/task.h"
#include "core/app.h"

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
    env.wire_services = [](const std::string&, LogFunc) {
      auto mock = api::mock::NewMockServices({});
      return api::Services{mock.auth, mock.rooms, mock.billing};
    };
    env.collect_hwid = [] { return Result<std::string>(std::string("machine-a")); };
    env.log_to_stderr = false;
    app_ = std::make_unique<App>(std::move(env), "", "");
    RunSync(app_->startup(Context::Background()));
  }

  std::vector<std::string> LogsSince(size_t first) const {
    auto lines = app_->GetLogs();
    std::vector<std::string> messages;
    // Drops the first 13 characters of each line, the prefix before the message, so only the
    // message is compared.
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

  // A wrong password fails and logs the error, but alice stays signed in.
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

  app_->Logout();
  EXPECT_EQ(app_->user(), nullptr);
  // Signed out, authToken gives an empty string.
  EXPECT_EQ(app_->authToken(), "");

  auto again = RunSync(app_->AutoLogin(guest->Token));
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->UserID, guest->UserID);
  EXPECT_TRUE(again->IsGuest);
  // An invalid token fails and leaves the guest who signed in again still signed in.
  EXPECT_EQ(RunSync(app_->AutoLogin("nonsense")).error().Text(), "invalid token");
  EXPECT_EQ(app_->user()->ID, guest->UserID);  // a failed auto-login changes nothing
}

TEST_F(AccountTest, RegisterAndLogoutWhileSignedOut) {
  size_t mark = app_->GetLogs().size();
  // Logout while signed out only writes its log line.
  app_->Logout();
  EXPECT_EQ(LogsSince(mark), std::vector<std::string>{"auth: logout"});

  auto registered = RunSync(app_->Register("bob", "bob@example.org", "secret", ""));
  ASSERT_TRUE(registered.ok());
  EXPECT_FALSE(registered->IsGuest);
  EXPECT_EQ(registered->UserID, "mock-user-00000002");
  // Register logs only the name, so the password never appears in any log line.
  for (const auto& line : app_->GetLogs()) EXPECT_EQ(line.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace torvik::core
