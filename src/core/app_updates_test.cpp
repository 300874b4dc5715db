// The update methods as the interface reaches them: through the bridge, against a real
// release server on loopback, with the hand-off recorded instead of run.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/task.h"
#include "core/app.h"
#include "core/app_bindings.h"
#include "core/recording_sink_fake.h"
#include "net/testing/test_http_server.h"
#include "platform/update_handoff_fake.h"
#include "update/release_test_signer.h"

namespace torvik::core {
namespace {

namespace fs = std::filesystem;
using net::testing::TestHttpServer;
using net::testing::TestReply;

// sha256("release")
constexpr const char* kReleaseDigest =
    "a4d451ec23463726f72c43d64c710968f6b602cd653b4de8adee1b556240a829";

// Fixture that builds an App against the loopback server, with the fake clock, the recording
// handoff, a per-process update directory and the test signer's public key as the release key. Its
// bridge waits on WaitStarted the way the interface's bridge does, and startup is run to
// completion here, so every call in a test finds the app already started.
class AppUpdatesTest : public ::testing::Test {
 protected:
  AppUpdatesTest() {
    // The process id keeps parallel test runs apart, and removing the directory first clears
    // anything a crashed earlier run left behind.
    dir_ = fs::temp_directory_path() / ("app_updates_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    AppEnvironment env;
    env.clock = &clock_;
    env.executor = io_.executor();
    // The path function only ever answers an error, so this fixture never names a settings file.
    env.config = std::make_shared<store::ConfigFile>(
        [] { return Result<std::string>(Error::New("no settings in this test")); }, "");
    // Wiring returns an empty service set for any URL. The update checks below still expect their
    // requests at the server whose origin is handed to the App.
    env.wire_services = [](const std::string&, LogFunc) { return WiredServices{}; };
    env.log_to_stderr = false;
    env.update_handoff = &handoff_;
    env.update_dir = dir_.string();
    env.update_release_key = signer_.PublicKeyHex();
    app_ = std::make_unique<App>(std::move(env), "", server_.Origin());
    app_->SetEventSink(&sink_);
    // Counts quit requests instead of exiting, so a test can check that the app asked to quit
    // exactly once.
    app_->SetQuitHandler([this] { ++quits_; });
    bridge_ =
        std::make_unique<Bridge>([app = app_.get()](Context ctx) { return app->WaitStarted(ctx); });
    BindApp(*bridge_, *app_);
    RunSync(app_->startup(Context::Background()));
  }
  // The sink is detached before Stop, so events raised while the app shuts down are not recorded
  // into a sink the test has finished reading.
  ~AppUpdatesTest() override {
    app_->SetEventSink(nullptr);
    app_->Stop();
    fs::remove_all(dir_);
  }

  // Goes through the bridge exactly as the interface does, with argument conversion and the
  // startup wait, and blocks until the answer arrives.
  Result<std::string> Call(std::string method, boost::json::array args = {}) {
    return RunSync(bridge_->Call(Context::Background(), std::move(method), std::move(args)));
  }

  // Makes the service offer `url` with `sha256`, signed, and the app check for it.
  void Offer(const std::string& url, const std::string& sha256) {
    // The body is signed over the platform "linux", the version, the URL and the digest. The
    // following CheckUpdate must succeed, because DownloadAndApplyUpdate only accepts the offer
    // verified by that check.
    server_.Handle("/api/public/releases/latest",
                   TestReply{.body = R"({"has_update":true,"version":"0.8.0","download_url":")" +
                                     url + R"(","sha256":")" + sha256 + R"(","signature":")" +
                                     signer_.SignOffer("linux", "0.8.0", url, sha256) + R"("})"});
    auto offer = Call("CheckUpdate");
    ASSERT_TRUE(offer.ok()) << offer.error().Text();
  }

  // Every member declared before app_ and bridge_ is destroyed after them, so the app never
  // outlives the signer, executor, clock, server, handoff or sink it was given.
  update::TestReleaseSigner signer_;
  IoThreads io_{1};
  FakeClock clock_;
  TestHttpServer server_;
  platform::FakeUpdateHandoff handoff_;
  RecordingSink sink_;
  std::atomic<int> quits_{0};
  fs::path dir_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Bridge> bridge_;
};

// The reply carries a signature, but the expected answer has none. It shows release_notes filled
// in as "" when the reply omits it.
TEST_F(AppUpdatesTest, CheckUpdateAnswersTheRecordOrTheError) {
  // The signature stays in the core: the interface gets the record alone.
  const std::string url = server_.Url("/r");
  server_.Handle("/api/public/releases/latest",
                 TestReply{.body = R"({"has_update":true,"is_mandatory":true,"version":"0.8.0",)"
                                   R"("download_url":")" +
                                   url + R"(","sha256":"ab","signature":")" +
                                   signer_.SignOffer("linux", "0.8.0", url, "ab") + R"("})"});
  EXPECT_EQ(*Call("CheckUpdate"),
            R"({"has_update":true,"is_mandatory":true,"version":"0.8.0","download_url":")" + url +
                R"(","sha256":"ab","release_notes":""})");
  // The query names the platform and the version the app runs.
  EXPECT_EQ(server_.Requests().back().target,
            "/api/public/releases/latest?platform=linux&version=0.7.5");

  // Only the status matters here: a 404 becomes the error text, not an empty record.
  server_.Handle("/api/public/releases/latest", TestReply{.status = 404});
  EXPECT_EQ(Call("CheckUpdate").error().Text(), "update check: HTTP 404");
}

// Three refusals: a download with an empty digest, one with no verified offer yet, and one whose
// URL and digest differ from the verified offer. None of them may fetch anything, emit progress or
// quit.
TEST_F(AppUpdatesTest, ARefusedUpdateLeavesTheAppRunning) {
  EXPECT_EQ(Call("DownloadAndApplyUpdate", {server_.Url("/r"), ""}).error().Text(),
            "обновление без контрольной суммы не устанавливается");
  // Through the bridge, nothing but the service's own signed offer is fetched.
  EXPECT_EQ(Call("DownloadAndApplyUpdate", {server_.Url("/r"), kReleaseDigest}).error().Text(),
            "no verified update offer: check for updates first");
  // No request at all proves both earlier refusals happened before any network access.
  EXPECT_EQ(server_.RequestCount(), 0u);
  Offer(server_.Url("/r"), kReleaseDigest);
  // A 64-character digest has the length of a real one, so the refusal here comes from the
  // mismatch with the offer and not from the digest's form.
  EXPECT_EQ(Call("DownloadAndApplyUpdate", {server_.Url("/evil.deb"), std::string(64, 'e')})
                .error()
                .Text(),
            "download url or sha256 is not that of the verified update offer");
  EXPECT_EQ(server_.RequestCount(), 1u);  // the check
  EXPECT_EQ(sink_.events(), std::vector<std::string>{});
  EXPECT_FALSE(app_->realQuit.load());
  EXPECT_EQ(quits_, 0);
}

// The download call blocks until the quit, and the quit waits on the fake clock. So the call runs
// on its own thread while this thread drives the clock.
TEST_F(AppUpdatesTest, AnAppliedUpdateReportsProgressThenQuitsThroughTheShell) {
  server_.Handle("/r", TestReply{.body = "release"});
  Offer(server_.Url("/r"), kReleaseDigest);
  auto call = std::async(std::launch::async, [this] {
    return Call("DownloadAndApplyUpdate", {server_.Url("/r"), kReleaseDigest});
  });
  while (handoff_.Started().empty()) std::this_thread::yield();
  EXPECT_FALSE(app_->realQuit.load());
  // The quit waits for the clock; the app's other timers do not mind it moving.
  while (call.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    clock_.Advance(std::chrono::milliseconds(50));
    std::this_thread::yield();
  }
  auto result = call.get();
  ASSERT_TRUE(result.ok()) << result.error().Text();
  // The method returns nothing, which the bridge encodes as the JSON text "null".
  EXPECT_EQ(*result, "null");
  EXPECT_TRUE(app_->realQuit.load());
  EXPECT_EQ(quits_, 1);
  // Bare integers, as the progress bar takes them.
  EXPECT_EQ(sink_.events(), (std::vector<std::string>{"update:progress 0", "update:progress 100"}));
  const auto logs = app_->GetLogs();
  // The last log entry names the install directory the hand-off used.
  EXPECT_NE(
      logs.back().find("update: installer launched, restarting app (installDir=/opt/torvik/bin)"),
      std::string::npos);
}

}  // namespace
}  // namespace torvik::core
