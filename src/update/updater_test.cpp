#include "update/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/task.h"
#include "net/testing/test_http_server.h"
#include "platform/update_handoff_fake.h"

namespace torvik::update {
namespace {

namespace fs = std::filesystem;
using net::testing::TestHttpServer;
using net::testing::TestReply;

// The digest of "release": what the server hands out in these tests.
constexpr const char* kRelease = "release";
constexpr const char* kReleaseDigest =
    "a4d451ec23463726f72c43d64c710968f6b602cd653b4de8adee1b556240a829";

using FakeHandoff = platform::FakeUpdateHandoff;

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    dir_ = fs::temp_directory_path() / ("updater_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~UpdaterTest() override { fs::remove_all(dir_); }

  std::unique_ptr<Updater> MakeUpdater(std::string base_url) {
    return std::make_unique<Updater>(UpdaterOptions{
        .base_url = [base_url] { return base_url; },
        .version = "0.7.5",
        .handoff = &handoff_,
        .temp_dir = dir_.string(),
        .logf = LogFunc([this](const std::string& line) {
          std::lock_guard lock(mu_);
          logs_.push_back(line);
        }),
        .progress =
            [this](int percent) {
              std::lock_guard lock(mu_);
              progress_.push_back(percent);
            },
        .quit = [this] { ++quits_; },
        .clock = &clock_,
    });
  }

  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  std::vector<int> Progress() {
    std::lock_guard lock(mu_);
    return progress_;
  }
  std::string Installer() const { return (dir_ / "torvik_new.deb").string(); }
  static std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  FakeClock clock_;
  TestHttpServer server_;
  FakeHandoff handoff_;
  fs::path dir_;
  std::atomic<int> quits_{0};
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<int> progress_;
};

TEST_F(UpdaterTest, CheckAsksForThisPlatformAndVersionWithoutAuthorization) {
  server_.Handle("/api/public/releases/latest",
                 TestReply{.body = R"({"has_update":true,"is_mandatory":false,"version":"0.8.0",)"
                                   R"("download_url":"https://dl/x.deb","sha256":"ab",)"
                                   R"("release_notes":"n"})"});
  auto updater = MakeUpdater(server_.Origin());
  auto info = RunSync(updater->CheckUpdate(Context::Background()));
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_TRUE(info->HasUpdate);
  EXPECT_EQ(info->Version, "0.8.0");
  EXPECT_EQ(info->DownloadURL, "https://dl/x.deb");
  EXPECT_EQ(info->SHA256, "ab");
  EXPECT_EQ(info->ReleaseNotes, "n");

  ASSERT_EQ(server_.RequestCount(), 1u);
  const auto req = server_.Requests()[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/public/releases/latest?platform=linux&version=0.7.5");
  EXPECT_EQ(req.Header("Authorization"), "");
}

TEST_F(UpdaterTest, CheckFailures) {
  struct Case {
    const char* name;
    TestReply reply;
    std::string error;  // "" : any non-empty text
  };
  const Case cases[] = {
      {"not found", TestReply{.status = 404, .body = "{}"}, "update check: HTTP 404"},
      {"server error", TestReply{.status = 503}, "update check: HTTP 503"},
      {"not JSON", TestReply{.body = "<html>"}, ""},
      {"wrong type", TestReply{.body = R"({"has_update":"yes"})"}, ""},
  };
  auto updater = MakeUpdater(server_.Origin());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Handle("/api/public/releases/latest", c.reply);
    auto info = RunSync(updater->CheckUpdate(Context::Background()));
    ASSERT_FALSE(info.ok());
    if (c.error.empty()) {
      EXPECT_FALSE(info.error().Text().empty());
    } else {
      EXPECT_EQ(info.error().Text(), c.error);
    }
  }
}

TEST_F(UpdaterTest, CheckWithoutABaseURLAnswersNoUpdateWithoutARequest) {
  auto updater = MakeUpdater("");
  auto info = RunSync(updater->CheckUpdate(Context::Background()));
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->HasUpdate);
  EXPECT_EQ(info->DownloadURL, "");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(UpdaterTest, CheckWithAnUnusableBaseURLIsTheParseError) {
  auto updater = MakeUpdater("not a url");
  auto info = RunSync(updater->CheckUpdate(Context::Background()));
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().Text().rfind("parse url ", 0), 0u) << info.error().Text();
}

TEST_F(UpdaterTest, DownloadReportsRisingPercentagesOfTheDeclaredLength) {
  const std::string body(300'000, 'x');
  server_.Handle("/r", TestReply{.body = body});
  auto updater = MakeUpdater(server_.Origin());
  Error err = RunSync(
      updater->DownloadFileWithProgress(Context::Background(), server_.Url("/r"), Installer()));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadFile(Installer()), body);
  const auto progress = Progress();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 100);
  for (size_t i = 0; i < progress.size(); ++i) {
    EXPECT_GT(progress[i], i == 0 ? 0 : progress[i - 1]) << "event " << i;
  }
  // Owner-only: nobody else may change the release before it is installed.
  EXPECT_EQ(fs::status(Installer()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(UpdaterTest, DownloadWithoutADeclaredLengthReportsNothingAndReplacesTheOldFile) {
  std::ofstream(Installer()) << std::string(1000, 'o');
  server_.Handle("/r", TestReply{.body = kRelease, .chunked = true});
  auto updater = MakeUpdater(server_.Origin());
  Error err = RunSync(
      updater->DownloadFileWithProgress(Context::Background(), server_.Url("/r"), Installer()));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadFile(Installer()), kRelease);
  EXPECT_EQ(Progress(), std::vector<int>{});
}

TEST_F(UpdaterTest, DownloadRefusesAnyStatusButOKAndWritesNothing) {
  server_.Handle("/r", TestReply{.status = 500, .body = "oops"});
  auto updater = MakeUpdater(server_.Origin());
  Error err = RunSync(
      updater->DownloadFileWithProgress(Context::Background(), server_.Url("/r"), Installer()));
  EXPECT_EQ(err.Text(), "download: HTTP 500");
  EXPECT_FALSE(fs::exists(Installer()));
}

TEST_F(UpdaterTest, ApplyRefusesBeforeAnyRequest) {
  struct Case {
    const char* url;
    const char* sha256;
    const char* error;
  };
  const Case cases[] = {
      {"", kReleaseDigest, "empty download url"},
      {" \t\n", kReleaseDigest, "empty download url"},
      {"http://127.0.0.1:1/r", "", kNoDigestRefusal},
      {"http://127.0.0.1:1/r", "  \t", kNoDigestRefusal},
  };
  auto updater = MakeUpdater(server_.Origin());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " / " + c.sha256);
    Error err = RunSync(updater->DownloadAndApplyUpdate(Context::Background(), c.url, c.sha256));
    EXPECT_EQ(err.Text(), c.error);
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_EQ(Progress(), std::vector<int>{});
  EXPECT_EQ(Logs(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_EQ(quits_, 0);
}

TEST_F(UpdaterTest, ApplyStopsAtTheFirstFailureAndLogsIt) {
  const std::string bad_digest(64, '0');
  struct Case {
    const char* name;
    TestReply reply;
    std::string sha256;
    Error start_error;
    std::string error;
    std::string last_log;
    bool installer_kept;
  };
  const std::vector<Case> cases = {
      {"server error",
       TestReply{.status = 500},
       kReleaseDigest,
       {},
       "download: HTTP 500",
       "update: download error: download: HTTP 500",
       false},
      {"digest differs",
       TestReply{.body = kRelease},
       bad_digest,
       {},
       std::string("sha256 mismatch: got ") + kReleaseDigest + " want " + bad_digest,
       std::string("update: sha256 mismatch got=") + kReleaseDigest + " want=" + bad_digest,
       false},
      {"launch fails", TestReply{.body = kRelease}, kReleaseDigest, Error::New("no shell"),
       "no shell", "update: installer launch error: no shell", true},
  };
  auto updater = MakeUpdater(server_.Origin());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Handle("/r", c.reply);
    handoff_.start_error = c.start_error;
    std::ofstream(Installer()) << "an older attempt";
    const size_t logged = Logs().size();
    Error err = RunSync(
        updater->DownloadAndApplyUpdate(Context::Background(), server_.Url("/r"), c.sha256));
    EXPECT_EQ(err.Text(), c.error);
    const auto logs = Logs();
    ASSERT_GT(logs.size(), logged);
    EXPECT_EQ(logs[logged], "update: download started url=" + server_.Url("/r"));
    EXPECT_EQ(logs.back(), c.last_log);
    EXPECT_EQ(quits_, 0);
    // A failed or refused download is removed (with an older one in its place); a checked
    // one stays.
    EXPECT_EQ(fs::exists(Installer()), c.installer_kept);
  }
  EXPECT_EQ(handoff_.Started().size(), 1u);  // the launch that failed
}

TEST_F(UpdaterTest, ApplyWithoutTheExecutablePathIsThatError) {
  handoff_.executable = Error::New("executable path: gone");
  auto updater = MakeUpdater(server_.Origin());
  Error err = RunSync(
      updater->DownloadAndApplyUpdate(Context::Background(), server_.Url("/r"), kReleaseDigest));
  EXPECT_EQ(err.Text(), "executable path: gone");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// The whole way: download, digest (given in upper case with spaces), script, hand-off,
// and the quit 150 ms after the hand-off started.
TEST_F(UpdaterTest, ApplyHandsOverAndQuits150msLater) {
  server_.Handle("/r", TestReply{.body = kRelease});
  const fs::path scripts = dir_ / "run";
  handoff_.script_dir = scripts.string();
  auto updater = MakeUpdater(server_.Origin());

  std::string upper = kReleaseDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::promise<Error> done;
  auto result = done.get_future();
  IoThreads io(1);
  SpawnThen(io.executor(),
            updater->DownloadAndApplyUpdate(Context::Background(), server_.Url("/r"),
                                            "  " + upper + "\n"),
            std::function<void(Error)>([&done](Error err) { done.set_value(std::move(err)); }));

  // The hand-off has started; then the only timer left is the wait before the quit.
  while (handoff_.Started().empty() || clock_.PendingTimers() != 1) std::this_thread::yield();
  const std::string script = (scripts / "torvik_update.sh").string();
  EXPECT_EQ(handoff_.Started(), std::vector<std::string>{script});
  EXPECT_EQ(ReadFile(script),
            "install " + Installer() + " into /opt/torvik/bin then remove " + script + "\n");
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms::owner_all);

  clock_.Advance(std::chrono::milliseconds(149));
  EXPECT_EQ(quits_, 0);
  clock_.Advance(std::chrono::milliseconds(1));
  Error err = result.get();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(quits_, 1);

  EXPECT_EQ(Progress(), (std::vector<int>{0, 100}));
  EXPECT_EQ(Logs(), (std::vector<std::string>{
                        "update: download started url=" + server_.Url("/r"),
                        "update: download complete → " + Installer(),
                        "update: sha256 ok",
                        "update: installer launched, restarting app (installDir=/opt/torvik/bin)",
                    }));
}

}  // namespace
}  // namespace torvik::update
