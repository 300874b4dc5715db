/*
 * Tests App's start-up, settings, stop, pending invite, bridge registration and peer notices. Each
 * test uses a fake clock, a one-thread executor, a settings file in a per-test temporary
 * directory, a recording notifier, and a wire_services fake that records every base URL it is
 * asked for. `wired_` therefore shows, in order, each address the app wired its services to. Log
 * lines and the files written are the observable results, read through GetLogs and ReadFile.
 */
#include "core/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/task.h"
#include "core/app_bindings.h"
#include "core/recording_sink_fake.h"
#include "core/records_json.h"
#include "notify/testing/recording_notifier.h"

namespace torvik::core {
namespace {

namespace fs = std::filesystem;
// The default server the ConfigFile falls back to when the settings file names none. MakeApp lets
// a test pass another one.
constexpr const char* kDefaultURL = "https://torvik.lan";

class AppTest : public ::testing::Test {
 protected:
  // The directory name joins the process id with the test's name, so concurrent runs and separate
  // tests never share a file. remove_all clears anything an earlier aborted run left behind. No
  // settings file is created here: tests that do not call WriteFile start without one.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("app_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    path_ = (dir_ / "torvik.lan" / "config.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A non-empty `dev_url` takes precedence over the settings file, `invite` becomes the pending
  // invite, and `default_url` is the address used when the file has none. collect_hwid is left
  // empty, and these tests then expect the identifier "unknown".
  std::unique_ptr<App> MakeApp(std::string dev_url = "", std::string invite = "",
                               std::string default_url = kDefaultURL) {
    AppEnvironment env;
    env.clock = &clock_;
    env.executor = io_.executor();
    env.config = std::make_shared<store::ConfigFile>([this] { return Result<std::string>(path_); },
                                                     std::move(default_url));
    // Returns empty WiredServices, so every service call fails with "no service is set up", as the
    // Login call through the bridge shows.
    env.wire_services = [this](const std::string& base_url, LogFunc) {
      wired_.push_back(base_url);
      return WiredServices{};
    };
    env.log_to_stderr = false;
    env.notifier = notifier_;
    return std::make_unique<App>(std::move(env), std::move(invite), std::move(dev_url));
  }

  void WriteFile(const std::string& text) {
    fs::create_directories(fs::path(path_).parent_path());
    std::ofstream(path_) << text;
  }
  std::string ReadFile() {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // True when any log line contains `text` as a substring.
  static bool Logged(const App& app, std::string_view text) {
    for (const auto& line : app.GetLogs()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  IoThreads io_{1};
  FakeClock clock_;
  fs::path dir_;
  std::string path_;
  std::vector<std::string> wired_;
  std::shared_ptr<notify::RecordingNotifier> notifier_ =
      std::make_shared<notify::RecordingNotifier>();
};

// With no settings file, start-up wires only the default address, leaves telemetry off, and writes
// no file.
TEST_F(AppTest, StartupWithoutSettingsUsesTheDefaultAddressAndNoTelemetry) {
  auto app = MakeApp();
  RunSync(app->startup(Context::Background()));
  EXPECT_EQ(wired_, std::vector<std::string>{kDefaultURL});
  EXPECT_TRUE(Logged(*app, "app: started version=0.7.5 telemetry=false"));
  EXPECT_EQ(app->GetHWID(), "unknown");
  EXPECT_FALSE(fs::exists(path_));
}

// The environment address wins for wiring and for GetConfig, and telemetry stays off even though
// the file enables it.
TEST_F(AppTest, StartupWithTheEnvironmentAddressIgnoresTheSettingsFile) {
  WriteFile(R"({"server_url": "https://other.example", "telemetry": true})");
  auto app = MakeApp("http://127.0.0.1:9");
  RunSync(app->startup(Context::Background()));
  EXPECT_EQ(wired_, std::vector<std::string>{"http://127.0.0.1:9"});
  EXPECT_TRUE(Logged(*app, "telemetry=false"));
  EXPECT_EQ(ToJson(app->GetConfig()), R"({"server_url":"http://127.0.0.1:9"})");
  EXPECT_TRUE(app->IsTelemetryConfigured());  // still the file's answer
}

TEST_F(AppTest, StartupMigratesTheServicesOwnHttpAddress) {
  // The service's own address on loopback: the telemetry that Stop sends goes nowhere else.
  WriteFile(R"({"server_url": "HTTP://127.0.0.1:9/", "telemetry": true})");
  // The file's address differs from the default only in scheme case and scheme and in the trailing
  // slash. Start-up is expected to replace it with the default, log the change, and rewrite the
  // file with the telemetry choice kept.
  auto app = MakeApp("", "", "https://127.0.0.1:9");
  RunSync(app->startup(Context::Background()));
  EXPECT_EQ(wired_, std::vector<std::string>{"https://127.0.0.1:9"});
  EXPECT_TRUE(Logged(*app, "config: migrated HTTP://127.0.0.1:9/ → https://127.0.0.1:9"));
  EXPECT_TRUE(Logged(*app, "telemetry=true"));
  EXPECT_EQ(ReadFile(), "{\n  \"server_url\": \"https://127.0.0.1:9\",\n  \"telemetry\": true\n}");
  app->Stop();
  EXPECT_EQ(app->tel()->Queued(), 0u);  // the final send took the start event
}

TEST_F(AppTest, StopEndsTheTasksOfTheApp) {
  WriteFile(R"({"server_url": "http://127.0.0.1:9", "telemetry": true})");
  auto app = MakeApp();
  RunSync(app->startup(Context::Background()));
  // The collector's run waits for its next send on the clock.
  for (int i = 0; i < 10000 && clock_.PendingTimers() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // poll with a deadline
  }
  ASSERT_EQ(clock_.PendingTimers(), 1u);
  app->Stop();
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  app->Stop();  // idempotent
}

TEST_F(AppTest, SettingsMethods) {
  auto app = MakeApp();
  RunSync(app->startup(Context::Background()));

  EXPECT_EQ(ToJson(app->GetConfig()), R"({"server_url":"https://torvik.lan"})");
  EXPECT_FALSE(app->IsTelemetryConfigured());

  // A scheme other than http or https is refused with this message, and no rewiring happens.
  EXPECT_EQ(app->SaveConfig("ftp://x").Text(), "URL должен начинаться с https:// или http://");
  EXPECT_EQ(wired_.size(), 1u);  // a refused address changes nothing
  // A falsy Error means success: the address is saved, the services are wired again to it, and
  // plain http is logged as a warning.
  EXPECT_FALSE(app->SaveConfig("http://192.168.1.10:8080"));
  EXPECT_TRUE(Logged(*app, "config: предупреждение — используется незашифрованный http://"));
  EXPECT_EQ(wired_.back(), "http://192.168.1.10:8080");

  const std::string session = app->tel()->SessionID();
  EXPECT_FALSE(app->SetTelemetry(false));
  EXPECT_NE(app->tel()->SessionID(), session);  // the collector was reconfigured in place
  EXPECT_TRUE(Logged(*app, "telemetry: user set enabled=false"));
  EXPECT_TRUE(app->IsTelemetryConfigured());
  // The telemetry key appears only once the user has set it. The first GetConfig had the server
  // URL alone.
  EXPECT_EQ(ToJson(app->GetConfig()),
            R"({"server_url":"http://192.168.1.10:8080","telemetry":false})");
  EXPECT_EQ(app->apiBaseURL(), "http://192.168.1.10:8080");
}

// Each GetPendingInvite empties the invite, so a second call returns "".
TEST_F(AppTest, PendingInviteIsHandedOutOnce) {
  auto app = MakeApp("", "abc123");
  EXPECT_EQ(app->GetPendingInvite(), "abc123");
  EXPECT_EQ(app->GetPendingInvite(), "");
  // A later start hands its link over; it is taken once, too.
  app->SetPendingInvite("def456");
  EXPECT_EQ(app->GetPendingInvite(), "def456");
  EXPECT_EQ(app->GetPendingInvite(), "");
}

// Answers of bound calls made through the bridge, as the interface sees them.
class AppBridgeTest : public AppTest {
 protected:
  // Runs one bridge call to completion and returns its JSON answer or its error.
  Result<std::string> Call(App&, Bridge& bridge, std::string method, boost::json::array args = {}) {
    return RunSync(bridge.Call(Context::Background(), std::move(method), std::move(args)));
  }
};

// The call is spawned on a separate io_context. poll() runs only ready work, and the call is still
// waiting in WaitStarted, so there is no answer yet and nothing has been wired. After startup,
// run_for gives the waiting call up to 5 s to resume and answer.
TEST_F(AppBridgeTest, CallsBeforeStartupWaitForIt) {
  auto app = MakeApp();
  Bridge bridge = MakeBridge(*app);
  BindApp(bridge, *app);

  asio::io_context io;
  std::optional<Result<std::string>> answer;
  SpawnThen<Result<std::string>>(io.get_executor(),
                                 bridge.Call(Context::Background(), "GetConfig", {}),
                                 [&](Result<std::string> r) { answer = std::move(r); });
  io.poll();
  EXPECT_FALSE(answer.has_value());
  EXPECT_TRUE(wired_.empty());

  RunSync(app->startup(Context::Background()));
  io.restart();
  io.run_for(std::chrono::seconds(5));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(**answer, R"({"server_url":"https://torvik.lan"})");
}

TEST_F(AppBridgeTest, EveryBoundMethodIsRegistered) {
  auto app = MakeApp();
  Bridge bridge = MakeBridge(*app);
  BindApp(bridge, *app);
  RunSync(app->startup(Context::Background()));

  // The whole contract with the interface, sorted.
  const std::vector<std::string> kBoundMethods = {
      "AcceptFriendRequest",
      "AcceptInvitation",
      "AutoLogin",
      "ChangeRoomNode",
      "CheckUpdate",
      "CreateRoom",
      "DeclineFriendRequest",
      "DeclineInvitation",
      "DownloadAndApplyUpdate",
      "GetAppVersion",
      "GetConfig",
      "GetCurrentRoom",
      "GetFeatureFlags",
      "GetFriendRequests",
      "GetFriends",
      "GetHWID",
      "GetInvitations",
      "GetLogs",
      "GetNodes",
      "GetPendingInvite",
      "GetRooms",
      "GetStatus",
      "GetTariffs",
      "GetTransactions",
      "InviteUser",
      "IsTelemetryConfigured",
      "JoinByInvite",
      "KickMember",
      "LeaveRoom",
      "Login",
      "LoginAsGuest",
      "Logout",
      "PeerJoinedEvent",
      "PeerLeftEvent",
      "PingNode",
      "PreviewInvite",
      "Register",
      "RemoveFriend",
      "ReplaceInviteCode",
      "SaveConfig",
      "SelectRoom",
      "SendFriendRequest",
      "SetRoomActive",
      "SetTelemetry",
      "TestNotification",
      "UpdateRoom",
  };
  // The comparison below is only meaningful against a sorted expectation, since the bridge's names
  // are sorted before comparing.
  ASSERT_TRUE(std::is_sorted(kBoundMethods.begin(), kBoundMethods.end()));
  auto names = bridge.Names();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, kBoundMethods);
  // Answers are JSON text: a string comes quoted, and both "no room" and a successful Error come
  // back as null.
  EXPECT_EQ(*Call(*app, bridge, "GetAppVersion"), "\"0.7.5\"");
  EXPECT_EQ(*Call(*app, bridge, "GetCurrentRoom"), "null");
  EXPECT_EQ(Call(*app, bridge, "Login", {"alice", "x"}).error().Text(), "no service is set up");
  EXPECT_EQ(*Call(*app, bridge, "SetTelemetry", {true}), "null");
  EXPECT_EQ(Call(*app, bridge, "SetTelemetry", {"yes"}).error().Text(),
            "SetTelemetry: argument 1: expected a boolean, got string");
  // An address without a scheme is rejected as invalid, with a different message from the
  // wrong-scheme case above.
  EXPECT_EQ(Call(*app, bridge, "SaveConfig", {"example.com:8080"}).error().Text(),
            "невалидный URL");
  auto logs = Call(*app, bridge, "GetLogs");
  // GetLogs answers a JSON array of strings and already includes the SetTelemetry(true) call made
  // through the bridge.
  EXPECT_TRUE(logs->starts_with("[\"")) << *logs;
  EXPECT_NE(logs->find("telemetry: user set enabled=true"), std::string::npos);
}

// While the window is visible, a peer notice goes to the event sink and not to the notifier; while
// hidden, it goes to the notifier and no event is emitted. After the leave, the peer stays in the
// status table marked offline, so peer_count is still 1.
TEST_F(AppTest, StatusAndPeerNoticesFollowTheWindow) {
  auto app = MakeApp();
  RecordingSink sink;
  app->SetEventSink(&sink);
  RunSync(app->startup(Context::Background()));

  app->SetWindowVisible(true);
  app->TestNotification();
  EXPECT_EQ(sink.events(),
            std::vector<std::string>{R"(peer:joined {"ip":"10.66.1.99","username":"TestUser"})"});
  EXPECT_EQ(notifier_->Notices(), std::vector<std::string>{});  // visible: no notice
  app->SetWindowVisible(false);
  app->PeerLeftEvent("10.66.1.99");
  EXPECT_EQ(sink.events().size(), 1u);  // hidden: a notice instead of an event
  EXPECT_EQ(notifier_->Notices(),
            std::vector<std::string>{"TestUser отключился | Покинул комнату"});

  EXPECT_EQ(ToJson(app->GetStatus()),
            R"({"connected":false,"room_active":false,"peer_count":1,"balance":0,"hwid":"unknown",)"
            R"("username":"","peers":[{"username":"TestUser","ip":"10.66.1.99","rtt":"",)"
            R"("online":false}],"is_owner":false})");
  app->TestNotification();  // hidden, a join is a notice too
  EXPECT_EQ(notifier_->Notices().back(), "TestUser подключился | Зашёл в комнату · 10.66.1.99");
  EXPECT_EQ(sink.events().size(), 1u);
  // `sink` is declared after `app` and is destroyed first, so the app's pointer to it is cleared
  // before that happens.
  app->SetEventSink(nullptr);
}

}  // namespace
}  // namespace torvik::core
