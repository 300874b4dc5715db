#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "net/http_client.h"
#include "platform/blocking_pool.h"
#include "platform/update_handoff.h"
#include "update/release_signature.h"
#include "update/update_info.h"

namespace torvik::update {

// The release service's path under the API's base URL.
inline constexpr const char* kLatestReleasePath = "/api/public/releases/latest";

// The time limits of the release check and of the whole download.
inline constexpr Duration kCheckTimeout = std::chrono::seconds(15);
inline constexpr Duration kDownloadTimeout = std::chrono::seconds(600);
// Between starting the hand-off script and quitting.
inline constexpr Duration kQuitDelay = std::chrono::milliseconds(150);

// The largest release downloaded: a declared larger length is refused before the body is
// read, and a body that grows past it is cut off.
inline constexpr uint64_t kMaxDownloadBytes = 512ull << 20;

// The text of the refusal to install a release whose digest the service did not give.
inline constexpr const char* kNoDigestRefusal =
    "обновление без контрольной суммы не устанавливается";
// Refusals of DownloadAndApplyUpdate's arguments, before anything is fetched.
inline constexpr const char* kNoOfferRefusal = "no verified update offer: check for updates first";
inline constexpr const char* kNotTheOfferRefusal =
    "download url or sha256 is not that of the verified update offer";
inline constexpr const char* kBusyRefusal = "an update is already being installed";

// Where a release may be downloaded from: https, or plain http to a loopback address
// ("localhost", 127.0.0.0/8, ::1), which never leaves the machine. Otherwise:
//   the URL's parse error; "download url: plain http is only allowed to loopback hosts"
Error CheckDownloadURL(const std::string& url);

struct UpdaterOptions {
  // The service's base URL at the time of the call; "" when none is set.
  std::function<std::string()> base_url;
  // This build's version, sent with the check.
  std::string version = TORVIK_VERSION;
  // The Ed25519 public key (hexadecimal) that release offers must be signed with; "" makes
  // every offer uninstallable.
  std::string release_key = std::string(BuiltInReleaseKey());
  uint64_t max_download_bytes = kMaxDownloadBytes;
  // The system's hand-off (SystemUpdateHandoff), or a test's. Must outlive the updater.
  platform::UpdateHandoff* handoff = nullptr;
  // Where the release is downloaded to (and the script written, unless the hand-off names
  // a folder); "" means the hand-off's PrivateDir(). Tests only: it must be this user's.
  std::string temp_dir;
  LogFunc logf;
  // Receives the download's percentage: 0 at the start, then each change.
  std::function<void(int percent)> progress;
  // Ends the application once the hand-off has started.
  std::function<void()> quit;
  Clock* clock = &SystemClock();
  // Options of the HTTP clients (tests add a trusted CA); the time limit and the clock are
  // set per call.
  net::HttpClientOptions http;
};

// Asks the release service for a newer release, and installs one: downloads it with
// progress, checks its SHA-256, starts the hand-off script and quits. Each call uses an
// HTTP client of its own, so a check never waits for a download. Safe from any task.
//
// Only what the service signed is installed: CheckUpdate verifies the offer's signature
// (ReleaseMessage of the hand-off's platform, version, URL and digest) with the release key
// and keeps the offer; DownloadAndApplyUpdate installs that offer and nothing else, whoever
// calls it with whatever arguments.
class Updater {
 public:
  explicit Updater(UpdaterOptions options);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // GET <base>/api/public/releases/latest?platform=<the hand-off's>&version=<version>,
  // without authorization, within 15 s. No base URL: no update, and no request. Every call
  // first forgets the offer of the one before; an answer with an update becomes the offer
  // only once its signature verifies and its URL is one CheckDownloadURL allows.
  //   the URL's parse error, the transport's error
  //   "update check: HTTP <status>"      any status but 200
  //   the decoding error                 a body that is not an UpdateInfo
  //   "update check: <reason>"           an offer refused (logged "update: offer refused:
  //                                      <reason>"), see ReleaseMessage,
  //                                      VerifyReleaseSignature, CheckDownloadURL
  Awaitable<Result<UpdateInfo>> CheckUpdate(Context ctx);

  // Installs the offer of the last CheckUpdate, whose URL and digest (hexadecimal, any
  // letter case, white space around either ignored) the caller passes back: downloads it,
  // checks its digest and the hand-off's CheckInstaller, starts the hand-off and, 150 ms
  // later, quits. Returns once the hand-off has started, or with the failure:
  //   "empty download url"; kNoDigestRefusal; kNoOfferRefusal; kNotTheOfferRefusal;
  //   kBusyRefusal (all before anything is fetched)
  //   the executable path's error, the private folder's error
  //   the download's error (logged "update: download error: ...")
  //   the digest's read error (logged "update: sha256 read error: ...")
  //   "sha256 mismatch: got <hex> want <hex>"
  //   the installer check's error (logged "update: installer refused: ...")
  // A download that failed or was refused is removed; one whose hand-off failed stays.
  //   the script's write error (not logged)
  //   the launch error (logged "update: installer launch error: ...")
  Awaitable<Error> DownloadAndApplyUpdate(Context ctx, std::string url, std::string sha256);

  // GET `url` within 600 s into a new owner-only file at `path` (whatever was there is
  // removed first), reporting the percentage of the declared length as it arrives.
  //   CheckDownloadURL's error, for `url` and for every redirect (nothing is fetched)
  //   "download: HTTP <status>" for any status but 200
  //   "response body exceeds <n> bytes"  more than max_download_bytes, declared or sent
  Awaitable<Error> DownloadFileWithProgress(Context ctx, std::string url, std::string path);

 private:
  Result<std::string> TempDir() const;
  // `max_body` bytes of the answer at most; 0 for no limit.
  std::unique_ptr<net::HttpClient> NewClient(Duration limit, uint64_t max_body) const;

  // The offer that CheckUpdate verified last; the digest in lower case.
  struct Offer {
    std::string url;
    std::string sha256;
    std::string version;
  };

  UpdaterOptions options_;
  std::mutex mu_;
  std::optional<Offer> offer_;  // guarded by mu_
  bool applying_ = false;       // guarded by mu_: a DownloadAndApplyUpdate is under way
  // Starting the script blocks for a moment.
  platform::BlockingPool blocking_{1, 1};
};

}  // namespace torvik::update
