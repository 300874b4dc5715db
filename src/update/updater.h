#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "core/records.h"
#include "net/http_client.h"
#include "platform/blocking_pool.h"
#include "platform/update_handoff.h"

namespace torvik::update {

// The release service's path under the API's base URL.
inline constexpr const char* kLatestReleasePath = "/api/public/releases/latest";

// The time limits of the release check and of the whole download.
inline constexpr Duration kCheckTimeout = std::chrono::seconds(15);
inline constexpr Duration kDownloadTimeout = std::chrono::seconds(600);
// Between starting the hand-off script and quitting.
inline constexpr Duration kQuitDelay = std::chrono::milliseconds(150);

// The text of the refusal to install a release whose digest the service did not give.
inline constexpr const char* kNoDigestRefusal =
    "обновление без контрольной суммы не устанавливается";

struct UpdaterOptions {
  // The service's base URL at the time of the call; "" when none is set.
  std::function<std::string()> base_url;
  // This build's version, sent with the check.
  std::string version = TORVIK_VERSION;
  // The system's hand-off (SystemUpdateHandoff), or a test's. Must outlive the updater.
  platform::UpdateHandoff* handoff = nullptr;
  // Where the release is downloaded to (and the script written, unless the hand-off names
  // a folder); "" means the system's temporary folder.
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
class Updater {
 public:
  explicit Updater(UpdaterOptions options);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // GET <base>/api/public/releases/latest?platform=<the hand-off's>&version=<version>,
  // without authorization, within 15 s. No base URL: no update, and no request.
  //   the URL's parse error, the transport's error
  //   "update check: HTTP <status>"      any status but 200
  //   the decoding error                 a body that is not an UpdateInfo
  Awaitable<Result<core::UpdateInfo>> CheckUpdate(Context ctx);

  // Downloads `url`, checks it against `sha256` (hexadecimal, any letter case, white space
  // around it ignored), starts the hand-off and, 150 ms later, quits. Returns once the
  // hand-off has started, or with the failure:
  //   "empty download url"; kNoDigestRefusal (before anything is downloaded)
  //   the executable path's error
  //   the download's error (logged "update: download error: ...")
  //   the digest's read error (logged "update: sha256 read error: ...")
  //   "sha256 mismatch: got <hex> want <hex>"
  // A download that failed or was refused is removed; one whose hand-off failed stays.
  //   the script's write error (not logged)
  //   the launch error (logged "update: installer launch error: ...")
  Awaitable<Error> DownloadAndApplyUpdate(Context ctx, std::string url, std::string sha256);

  // GET `url` within 600 s into `path` (replaced, owner-only), reporting the percentage of
  // the declared length as it arrives. "download: HTTP <status>" for any status but 200.
  Awaitable<Error> DownloadFileWithProgress(Context ctx, std::string url, std::string path);

 private:
  std::string TempDir() const;
  // `max_body` bytes of the answer at most; 0 for no limit.
  std::unique_ptr<net::HttpClient> NewClient(Duration limit, uint64_t max_body) const;

  UpdaterOptions options_;
  // Starting the script blocks for a moment.
  platform::BlockingPool blocking_{1, 1};
};

}  // namespace torvik::update
