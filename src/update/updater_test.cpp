/*
 * Tests the Updater against a local test HTTP server, a fake hand-off, a fake clock and a test
 * release signer. MakeUpdater wires the updater's log and progress callbacks to vectors guarded by
 * mu_, counts quits, and points its temporary folder at a per-process directory. Offer runs a real
 * CheckUpdate on a signed answer so that a later DownloadAndApplyUpdate has a verified offer to
 * install. Tests then inspect the server's requests, the recorded logs and percentages, the files
 * left in the folder, and what the fake hand-off checked or started. The "/r" handler may be set
 * after Offer, because nothing is fetched from it until the apply.
 */
#include "update/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/task.h"
#include "net/testing/test_http_server.h"
#include "platform/update_handoff_fake.h"
#include "update/release_test_signer.h"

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

// gtest builds a fresh fixture for each test, so server handlers, fake hand-off fields, logs,
// progress and the quit count all start empty in every test.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    // Naming the folder after the process id keeps test processes running side by side apart.
    // Removing it first clears what an earlier run with the same id left behind.
    dir_ = fs::temp_directory_path() / ("updater_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~UpdaterTest() override { fs::remove_all(dir_); }

  // A release_key of "-" stands for the signer's public key. Any other value, "" included, is
  // passed through unchanged, which lets a test build an updater with no release key.
  std::unique_ptr<Updater> MakeUpdater(std::string base_url, std::string release_key = "-",
                                       uint64_t max_download_bytes = kMaxDownloadBytes) {
    // base_url is captured by value, so the lambda keeps its own copy after the argument is gone.
    return std::make_unique<Updater>(UpdaterOptions{
        .base_url = [base_url] { return base_url; },
        .version = "0.7.5",
        .release_key = release_key == "-" ? signer_.PublicKeyHex() : release_key,
        .max_download_bytes = max_download_bytes,
        .handoff = &handoff_,
        .temp_dir = dir_.string(),
        .logf = LogFunc([this](const std::string& line) {
          // The callbacks can run on a thread other than the test's, as in the test that spawns
          // the apply on IoThreads, so every access to logs_ and progress_ takes mu_.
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

  // The service's answer offering `url` with `sha256`, signed unless `signature` is given.
  std::string OfferJson(const std::string& url, const std::string& sha256,
                        std::optional<std::string> signature = std::nullopt) const {
    // By default the signature covers "linux", "0.8.0", the URL and the digest: the same values
    // the JSON carries, for the fake hand-off's platform. It therefore verifies with signer_'s
    // key. An explicit signature, including "", replaces it.
    const std::string sig =
        signature ? *signature : signer_.SignOffer("linux", "0.8.0", url, sha256);
    // The JSON is built by plain concatenation with no escaping, so url and sha256 must not
    // contain quotes or backslashes.
    return R"({"has_update":true,"is_mandatory":false,"version":"0.8.0","download_url":")" + url +
           R"(","sha256":")" + sha256 + R"(","release_notes":"n","signature":")" + sig + R"("})";
  }
  // Makes `url` with `sha256` the updater's verified offer, as the interface's check does.
  void Offer(Updater& updater, const std::string& url, const std::string& sha256) {
    // Replaces the release handler, so the check answers with this offer. Because ASSERT_TRUE sits
    // in a void helper, a failure ends only the helper, and the calling test continues.
    server_.Handle("/api/public/releases/latest", TestReply{.body = OfferJson(url, sha256)});
    auto info = RunSync(updater.CheckUpdate(Context::Background()));
    ASSERT_TRUE(info.ok()) << info.error().Text();
  }
  // Requests other than the release checks.
  size_t Downloads() const {
    // rfind(prefix, 0) == 0 is a prefix test. For example,
    // "/api/public/releases/latest?platform=linux&version=0.7.5" is not counted, while "/r" or
    // "/moved" is.
    size_t n = 0;
    for (const auto& req : server_.Requests()) {
      if (req.target.rfind("/api/public/releases/latest", 0) != 0) ++n;
    }
    return n;
  }

  // Returns a copy taken under the lock, so the caller can read it while callbacks keep appending.
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  std::vector<int> Progress() {
    std::lock_guard lock(mu_);
    return progress_;
  }
  // The name the updater gives the download inside its folder, as the private-folder test also
  // shows.
  std::string Installer() const { return (dir_ / "torvik_new.deb").string(); }
  // Reads the whole file as bytes. A missing file yields an empty string rather than an error.
  static std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  TestReleaseSigner signer_;
  FakeClock clock_;
  TestHttpServer server_;
  FakeHandoff handoff_;
  fs::path dir_;
  std::atomic<int> quits_{0};
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<int> progress_;
};

// The digest "ab" is accepted because the check only verifies the signature over whatever digest
// the answer carries. The platform "linux" in the query comes from the fake hand-off, and "0.7.5"
// from MakeUpdater.
TEST_F(UpdaterTest, CheckAsksForThisPlatformAndVersionWithoutAuthorization) {
  server_.Handle("/api/public/releases/latest",
                 TestReply{.body = OfferJson("https://dl/x.deb", "ab")});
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

// One updater serves every case; each iteration replaces the release handler before checking.
TEST_F(UpdaterTest, CheckFailures) {
  struct Case {
    const char* name;
    TestReply reply;
    // Decoding errors come from the JSON layer, so their exact text is not pinned.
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

// An empty base URL is a successful answer with no update, not an error, and the server sees
// nothing.
TEST_F(UpdaterTest, CheckWithoutABaseURLAnswersNoUpdateWithoutARequest) {
  auto updater = MakeUpdater("");
  auto info = RunSync(updater->CheckUpdate(Context::Background()));
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->HasUpdate);
  EXPECT_EQ(info->DownloadURL, "");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// Only the "parse url " prefix is fixed; the rest is the URL parser's text.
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
  // DownloadFileWithProgress by itself does not report the leading 0 that DownloadAndApplyUpdate
  // does. Its first event must already be above 0, each later one must be strictly above the one
  // before, and the last must be 100.
  for (size_t i = 0; i < progress.size(); ++i) {
    EXPECT_GT(progress[i], i == 0 ? 0 : progress[i - 1]) << "event " << i;
  }
  // Owner-only: nobody else may change the release before it is installed.
  EXPECT_EQ(fs::status(Installer()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(UpdaterTest, DownloadWithoutADeclaredLengthReportsNothingAndReplacesTheOldFile) {
  // A 1000-byte leftover must be replaced by the 7 bytes of "release", not overwritten in place
  // with a tail left behind.
  std::ofstream(Installer()) << std::string(1000, 'o');
  // A chunked reply declares no length, so there is nothing to take a percentage of, and no
  // progress is reported at all.
  server_.Handle("/r", TestReply{.body = kRelease, .chunked = true});
  auto updater = MakeUpdater(server_.Origin());
  Error err = RunSync(
      updater->DownloadFileWithProgress(Context::Background(), server_.Url("/r"), Installer()));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ReadFile(Installer()), kRelease);
  EXPECT_EQ(Progress(), std::vector<int>{});
}

// A refused status must not even create the file.
TEST_F(UpdaterTest, DownloadRefusesAnyStatusButOKAndWritesNothing) {
  server_.Handle("/r", TestReply{.status = 500, .body = "oops"});
  auto updater = MakeUpdater(server_.Origin());
  Error err = RunSync(
      updater->DownloadFileWithProgress(Context::Background(), server_.Url("/r"), Installer()));
  EXPECT_EQ(err.Text(), "download: HTTP 500");
  EXPECT_FALSE(fs::exists(Installer()));
}

// Whoever calls it (a script in the page, a bridge client) gets the offer the service
// signed or nothing: any other URL or digest is refused before anything is fetched.
TEST_F(UpdaterTest, ApplyRefusesWhatWasNotTheVerifiedOfferBeforeAnyRequest) {
  struct Case {
    bool offered;
    std::string url;
    std::string sha256;
    const char* error;
  };
  const std::string offered = server_.Url("/r");
  // The refusals are tried in order. An empty URL comes before a missing digest, which comes
  // before a missing offer, which comes before a mismatch. A value made only of white space counts
  // as empty. "?x" and a 64-zero digest differ from the offer and so are refused.
  const std::vector<Case> cases = {
      {false, "", kReleaseDigest, "empty download url"},
      {false, " \t\n", kReleaseDigest, "empty download url"},
      {false, offered, "", kNoDigestRefusal},
      {false, offered, "  \t", kNoDigestRefusal},
      {false, offered, kReleaseDigest, kNoOfferRefusal},
      {true, server_.Url("/other"), kReleaseDigest, kNotTheOfferRefusal},
      {true, offered, std::string(64, '0'), kNotTheOfferRefusal},
      {true, offered + "?x", kReleaseDigest, kNotTheOfferRefusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " / " + c.sha256);
    // A new updater for each case, so an offer made in one case cannot carry over into the next.
    auto updater = MakeUpdater(server_.Origin());
    if (c.offered) Offer(*updater, offered, kReleaseDigest);
    Error err = RunSync(updater->DownloadAndApplyUpdate(Context::Background(), c.url, c.sha256));
    EXPECT_EQ(err.Text(), c.error);
  }
  // Refusals are not logged, and a successful Offer logs nothing either, so the log stays empty
  // even after the three cases that made an offer.
  EXPECT_EQ(Downloads(), 0u);
  EXPECT_EQ(Progress(), std::vector<int>{});
  EXPECT_EQ(Logs(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_EQ(quits_, 0);
}

// One updater is used for all cases. Each Offer replaces the previous offer with this case's
// digest. Each failed apply must also clear the busy flag, or the next case would get
// kBusyRefusal.
TEST_F(UpdaterTest, ApplyStopsAtTheFirstFailureAndLogsIt) {
  const std::string bad_digest(64, '0');
  struct Case {
    const char* name;
    TestReply reply;
    std::string sha256;
    // Set on the fake hand-off for every case, so an error from one case never leaks into the
    // next.
    Error start_error;
    std::string error;
    std::string last_log;
    bool installer_kept;
    Error installer_error = {};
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
      {"not our package",
       TestReply{.body = kRelease},
       kReleaseDigest,
       {},
       "package: \"other\" is not torvik-lan",
       "update: installer refused: package: \"other\" is not torvik-lan",
       false,
       Error::New("package: \"other\" is not torvik-lan")},
      {"launch fails", TestReply{.body = kRelease}, kReleaseDigest, Error::New("no shell"),
       "no shell", "update: installer launch error: no shell", true},
  };
  auto updater = MakeUpdater(server_.Origin());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Offer(*updater, server_.Url("/r"), c.sha256);
    server_.Handle("/r", c.reply);
    handoff_.start_error = c.start_error;
    handoff_.installer_error = c.installer_error;
    // An older file sits in place before each apply, so "removed" means the download replaced it
    // and was then deleted.
    std::ofstream(Installer()) << "an older attempt";
    // Only logs from this case onward are compared; earlier cases' lines are skipped by this
    // index.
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
  // Only the "launch fails" case reached the hand-off's start.
  EXPECT_EQ(handoff_.Started().size(), 1u);  // the launch that failed
  // The package is checked once its digest is: for the last two cases.
  EXPECT_EQ(handoff_.Checked(), std::vector<std::string>(2, Installer() + " 0.8.0"));
}

TEST_F(UpdaterTest, ApplyWithoutTheExecutablePathIsThatError) {
  // The executable path is needed before anything is fetched, so its error stops the apply with no
  // download.
  handoff_.executable = Error::New("executable path: gone");
  auto updater = MakeUpdater(server_.Origin());
  Offer(*updater, server_.Url("/r"), kReleaseDigest);
  Error err = RunSync(
      updater->DownloadAndApplyUpdate(Context::Background(), server_.Url("/r"), kReleaseDigest));
  EXPECT_EQ(err.Text(), "executable path: gone");
  EXPECT_EQ(Downloads(), 0u);
}

// The whole way: download, digest (given in upper case with spaces), script, hand-off,
// and the quit 150 ms after the hand-off started.
TEST_F(UpdaterTest, ApplyHandsOverAndQuits150msLater) {
  // The digest is passed back in upper case, with two leading spaces and a trailing newline, and
  // it must still match. The apply runs on an IoThreads executor rather than through RunSync, so
  // this thread stays free to drive the fake clock through the 150 ms wait.
  server_.Handle("/r", TestReply{.body = kRelease});
  const fs::path scripts = dir_ / "run";
  handoff_.script_dir = scripts.string();
  auto updater = MakeUpdater(server_.Origin());
  Offer(*updater, server_.Url("/r"), kReleaseDigest);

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
  // The script's text comes from the fake hand-off. Its install folder, /opt/torvik/bin, reappears
  // in the last log line.
  EXPECT_EQ(ReadFile(script),
            "install " + Installer() + " into /opt/torvik/bin then remove " + script + "\n");
  // owner_all means only the owner may read, write or run the script.
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms::owner_all);

  // At 149 ms no quit has happened; one more millisecond fires the timer, calls quit and completes
  // the apply.
  clock_.Advance(std::chrono::milliseconds(149));
  EXPECT_EQ(quits_, 0);
  clock_.Advance(std::chrono::milliseconds(1));
  Error err = result.get();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(quits_, 1);

  // Progress is 0 from the apply's start, then 100 as the 7-byte body completes.
  EXPECT_EQ(Progress(), (std::vector<int>{0, 100}));
  EXPECT_EQ(Logs(), (std::vector<std::string>{
                        "update: download started url=" + server_.Url("/r"),
                        "update: download complete → " + Installer(),
                        "update: sha256 ok",
                        "update: installer launched, restarting app (installDir=/opt/torvik/bin)",
                    }));
}

// An offer the client cannot prove the service signed is no offer: the check fails (the
// interface then shows nothing) and nothing can be installed from it.
TEST_F(UpdaterTest, AnOfferThatDoesNotVerifyIsRefusedAndCannotBeInstalled) {
  const std::string url = server_.Url("/r");
  // Signs with a key other than the one the updater is built with.
  const TestReleaseSigner stranger;
  struct Case {
    const char* name;
    std::string answer;
    std::string release_key;  // "-" : the signer's
    std::string error;
  };
  const std::vector<Case> cases = {
      {"signed by another key",
       OfferJson(url, kReleaseDigest, stranger.SignOffer("linux", "0.8.0", url, kReleaseDigest)),
       "-", "update check: release signature: does not verify"},
      {"signed for another platform",
       OfferJson(url, kReleaseDigest, signer_.SignOffer("windows", "0.8.0", url, kReleaseDigest)),
       "-", "update check: release signature: does not verify"},
      {"signed for another file",
       OfferJson(url, kReleaseDigest,
                 signer_.SignOffer("linux", "0.8.0", url, std::string(64, 'f'))),
       "-", "update check: release signature: does not verify"},
      {"unsigned", OfferJson(url, kReleaseDigest, ""), "-",
       "update check: release signature: missing"},
      {"a build without a release key", OfferJson(url, kReleaseDigest), "",
       "update check: this build has no release key: updates are off"},
      {"signed, but plain http to another host", OfferJson("http://192.0.2.1/r", kReleaseDigest),
       "-", "update check: download url: plain http is only allowed to loopback hosts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto updater = MakeUpdater(server_.Origin(), c.release_key);
    // An earlier good offer is forgotten by the next check.
    if (!c.release_key.empty()) Offer(*updater, url, kReleaseDigest);
    server_.Handle("/api/public/releases/latest", TestReply{.body = c.answer});
    auto info = RunSync(updater->CheckUpdate(Context::Background()));
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().Text(), c.error);
    // The log line is the error with its "update check: " prefix removed.
    EXPECT_EQ(Logs().back(), "update: offer refused: " + c.error.substr(strlen("update check: ")));
    Error err =
        RunSync(updater->DownloadAndApplyUpdate(Context::Background(), url, kReleaseDigest));
    EXPECT_EQ(err.Text(), kNoOfferRefusal);
  }
  EXPECT_EQ(Downloads(), 0u);
  EXPECT_TRUE(handoff_.Started().empty());
}

TEST_F(UpdaterTest, DownloadURLsArePlainHttpOnlyToLoopback) {
  struct Case {
    const char* url;
    const char* error;  // "" : allowed
  };
  const Case cases[] = {
      {"https://dl.example.org/x.deb", ""},
      {"https://192.0.2.1/x.deb", ""},
      {"http://127.0.0.1:8080/x.deb", ""},
      {"http://127.1.2.3/x.deb", ""},
      {"http://[::1]:8080/x.deb", ""},
      {"http://LocalHost/x.deb", ""},
      {"http://dl.example.org/x.deb", "download url: plain http is only allowed to loopback hosts"},
      {"http://192.0.2.1/x.deb", "download url: plain http is only allowed to loopback hosts"},
      {"http://0.0.0.0/x.deb", "download url: plain http is only allowed to loopback hosts"},
      {"http://localhost.example.org/x.deb",
       "download url: plain http is only allowed to loopback hosts"},
      {"ftp://127.0.0.1/x.deb", "unsupported protocol scheme \"ftp\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(CheckDownloadURL(c.url).Text(), c.error);
  }
}

// 0.0.0.0 is not a loopback address, yet a connection to it would reach this machine's
// listeners: the test server sees whether anything was attempted.
TEST_F(UpdaterTest, PlainHttpToAnotherHostIsRefusedWithoutConnecting) {
  server_.Handle("/r", TestReply{.body = kRelease});
  server_.Handle(
      "/moved",
      TestReply{.status = 302,
                .headers = {{"Location", Format("http://0.0.0.0:%d/r", server_.port())}}});
  auto updater = MakeUpdater(server_.Origin());
  Error err = RunSync(updater->DownloadFileWithProgress(
      Context::Background(), Format("http://0.0.0.0:%d/r", server_.port()), Installer()));
  EXPECT_EQ(err.Text(), "download url: plain http is only allowed to loopback hosts");
  // The direct refusal happens before any connection is opened.
  EXPECT_EQ(server_.Connections(), 0);
  // Nor may a redirect lead there.
  err = RunSync(
      updater->DownloadFileWithProgress(Context::Background(), server_.Url("/moved"), Installer()));
  // A refused redirect target gets a "redirect: " prefix. Only the request for "/moved" reaches
  // the server.
  EXPECT_EQ(err.Text(), "redirect: download url: plain http is only allowed to loopback hosts");
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_FALSE(fs::exists(Installer()));
}

TEST_F(UpdaterTest, AReleaseLargerThanTheCapIsRefusedAndRemoved) {
  struct Case {
    const char* name;
    TestReply reply;
  };
  const Case cases[] = {
      {"declared", TestReply{.body = std::string(1001, 'x')}},
      {"sent without a length", TestReply{.body = std::string(100'000, 'x'), .chunked = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cap of 1000 bytes. A body of 1001 bytes declared in advance is refused before reading, and a
    // 100000-byte chunked body is cut off once it grows past the cap.
    auto updater = MakeUpdater(server_.Origin(), "-", 1000);
    // Any digest will do, because the download fails before the digest is compared.
    const std::string digest(64, 'a');
    Offer(*updater, server_.Url("/r"), digest);
    server_.Handle("/r", c.reply);
    Error err =
        RunSync(updater->DownloadAndApplyUpdate(Context::Background(), server_.Url("/r"), digest));
    EXPECT_EQ(err.Text(), "response body exceeds 1000 bytes");
    EXPECT_EQ(Logs().back(), "update: download error: response body exceeds 1000 bytes");
    EXPECT_FALSE(fs::exists(Installer()));
  }
  // A declared length over the cap is refused before a byte of the body is written.
  EXPECT_EQ(Progress(), (std::vector<int>{0, 0}));
  EXPECT_TRUE(handoff_.Checked().empty());
}

// Without a folder of the test's, the download goes to the hand-off's private folder.
TEST_F(UpdaterTest, ApplyDownloadsIntoTheHandoffsPrivateFolder) {
  server_.Handle("/r", TestReply{.body = kRelease});
  const fs::path private_dir = dir_ / "private";
  fs::create_directories(private_dir);
  handoff_.private_dir = private_dir.string();
  // No temp_dir is set, so the updater downloads into the hand-off's PrivateDir().
  auto updater = std::make_unique<Updater>(UpdaterOptions{
      .base_url = [this] { return server_.Origin(); },
      .release_key = signer_.PublicKeyHex(),
      .handoff = &handoff_,
      .logf = LogFunc([](const std::string&) {}),
      .clock = &clock_,
  });
  Offer(*updater, server_.Url("/r"), kReleaseDigest);
  // The installer check's error stops the apply after the download and digest check but before any
  // launch.
  handoff_.installer_error = Error::New("stop here");
  Error err = RunSync(
      updater->DownloadAndApplyUpdate(Context::Background(), server_.Url("/r"), kReleaseDigest));
  EXPECT_EQ(err.Text(), "stop here");
  EXPECT_EQ(handoff_.Checked(),
            std::vector<std::string>{(private_dir / "torvik_new.deb").string() + " 0.8.0"});

  // The offer survives the failed apply, so the second call gets past kNoOfferRefusal and fails on
  // the private folder instead. That failure comes before anything is fetched, so Downloads stays
  // at 1.
  handoff_.private_dir = Error::New("update folder /run/x: open to other users");
  err = RunSync(
      updater->DownloadAndApplyUpdate(Context::Background(), server_.Url("/r"), kReleaseDigest));
  EXPECT_EQ(err.Text(), "update folder /run/x: open to other users");
  EXPECT_EQ(Downloads(), 1u);
}

}  // namespace
}  // namespace torvik::update
