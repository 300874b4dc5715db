#include "update/updater.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/asio.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/sync.h"
#include "net/url.h"
#include "platform/config_dir.h"
#include "release_message/release_message.h"
#include "update/file_digest.h"
#include "update/progress_counter.h"
#include "update/update_info.h"

namespace torvik::update {
namespace {

namespace fs = std::filesystem;

// The release check's answer is a small JSON object.
constexpr uint64_t kMaxAnswerBytes = 1 << 20;

std::string ToLowerASCII(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The length the server declared; -1 when it declared none (or nonsense).
int64_t DeclaredLength(const net::HttpHeaders& headers) {
  const auto value = net::HeaderValue(headers, "Content-Length");
  if (!value) return -1;
  int64_t length = -1;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (ec != std::errc() || end != value->data() + value->size()) return -1;
  return length;
}

// The download's file while the body arrives, on the HTTP client's thread.
struct DownloadSink {
  std::string path;
  std::function<void(int)> progress;
  platform::UpdateHandoff* handoff = nullptr;
  std::FILE* file = nullptr;
  std::optional<ProgressCounter> counter;

  // A new file owned by this user alone: whatever was at `path` goes first, and the file is
  // created only if nothing took its place in between, so that no one else can hold it
  // open and change the release after its digest was checked.
  Error Open() {
    std::error_code ignored;
    fs::remove(path, ignored);
    auto created = handoff->CreatePrivateFile(path);
    if (!created.ok()) return created.error();
    file = *created;
    return {};
  }

  Error Write(const net::HttpResponse& head, std::string_view chunk) {
    if (head.status != 200) return {};  // the status is the answer; the body is not kept
    if (!file) {
      if (Error err = Open()) return err;
      counter.emplace(DeclaredLength(head.headers), progress);
    }
    if (std::fwrite(chunk.data(), 1, chunk.size(), file) != chunk.size()) {
      return Errorf("write %s: %s", path, std::strerror(errno));
    }
    counter->Add(static_cast<int64_t>(chunk.size()));
    return {};
  }

  Error Close() {
    if (!file) return {};
    const int status = std::fclose(file);
    file = nullptr;
    if (status != 0) return Errorf("close %s: %s", path, std::strerror(errno));
    return {};
  }
};

bool IsLoopbackHost(const std::string& host) {
  if (ToLowerASCII(host) == "localhost") return true;
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

}  // namespace

Error CheckDownloadURL(const std::string& url) {
  auto parsed = net::ParseHttpURL(url);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->tls && !IsLoopbackHost(parsed->host)) {
    return Error::New("download url: plain http is only allowed to loopback hosts");
  }
  return Error();
}

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {
  if (!options_.handoff) options_.handoff = &platform::SystemUpdateHandoff();
}

Result<std::string> Updater::TempDir() const {
  if (!options_.temp_dir.empty()) return options_.temp_dir;
  return options_.handoff->PrivateDir();
}

std::unique_ptr<net::HttpClient> Updater::NewClient(Duration limit, uint64_t max_body) const {
  net::HttpClientOptions http = options_.http;
  // A redirect must not lead where the first URL could not.
  http.check_redirect = [](const net::HttpRequest& next,
                           const std::vector<net::HttpRequest>& previous) {
    if (Error err = CheckDownloadURL(next.url)) return err;
    return net::DefaultRedirectPolicy(next, previous);
  };
  http.timeout = limit;
  http.max_body_bytes = max_body;
  http.clock = options_.clock;
  http.executor = {};  // a thread of its own: a download never holds up the app's loop
  return std::make_unique<net::HttpClient>(std::move(http));
}

Awaitable<Result<UpdateInfo>> Updater::CheckUpdate(Context ctx) {
  const std::string base = options_.base_url ? options_.base_url() : "";
  if (base.empty()) co_return UpdateInfo{};
  const std::string text = base + kLatestReleasePath;
  if (auto parsed = net::ParseHttpURL(text); !parsed.ok()) co_return parsed.error();
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) co_return Errorf("parse url %q: %s", text, parsed.error().message());
  boost::urls::url url = *parsed;
  url.remove_query();
  url.params().append({"platform", options_.handoff->Platform()});
  url.params().append({"version", options_.version});

  net::HttpRequest req;
  req.url = url.buffer();
  auto client = NewClient(kCheckTimeout, kMaxAnswerBytes);
  {
    std::lock_guard lock(mu_);
    offer_.reset();
  }
  auto reply = co_await client->Do(std::move(ctx), std::move(req));
  if (!reply.ok()) co_return reply.error();
  if (reply->status != 200) co_return Errorf("update check: HTTP %d", reply->status);
  auto answer = DecodeSignedUpdateInfo(reply->body);
  if (!answer.ok()) co_return answer.error();
  const UpdateInfo& info = answer->info;
  if (!info.HasUpdate) co_return info;

  Error refused;
  auto message = release_message::ReleaseMessage(options_.handoff->Platform(), info.Version,
                                                 info.DownloadURL, info.SHA256);
  if (!message.ok()) {
    refused = message.error();
  } else {
    refused = VerifyReleaseSignature(options_.release_key, *message, answer->signature);
  }
  if (!refused) refused = CheckDownloadURL(info.DownloadURL);
  if (refused) {
    options_.logf("update: offer refused: %v", refused);
    co_return Errorf("update check: %w", refused);
  }
  {
    std::lock_guard lock(mu_);
    offer_ = Offer{.url = std::string(TrimAsciiSpace(info.DownloadURL)),
                   .sha256 = ToLowerASCII(std::string(TrimAsciiSpace(info.SHA256))),
                   .version = info.Version};
  }
  co_return info;
}

Awaitable<Error> Updater::DownloadFileWithProgress(Context ctx, std::string url, std::string path) {
  if (Error err = CheckDownloadURL(url)) co_return err;
  auto sink = std::make_shared<DownloadSink>();
  sink->path = std::move(path);
  sink->progress = options_.progress;
  sink->handoff = options_.handoff;
  net::BodyWriter writer = [sink](const net::HttpResponse& head, std::string_view chunk) {
    return sink->Write(head, chunk);
  };
  // The body goes to the file, not to memory, but a server must not fill the disk.
  auto client = NewClient(kDownloadTimeout, options_.max_download_bytes);
  net::HttpRequest req;
  req.url = std::move(url);
  auto reply = co_await client->Do(std::move(ctx), std::move(req), std::move(writer));
  Error err;
  if (!reply.ok()) {
    err = reply.error();
  } else if (reply->status != 200) {
    err = Errorf("download: HTTP %d", reply->status);
  } else if (!sink->file) {
    err = sink->Open();  // an empty release: still a file to check
  }
  Error closed = sink->Close();
  co_return err ? err : closed;
}

Awaitable<Error> Updater::DownloadAndApplyUpdate(Context ctx, std::string url, std::string sha256) {
  const LogFunc& logf = options_.logf;
  url = std::string(TrimAsciiSpace(url));
  if (url.empty()) co_return Error::New("empty download url");
  const std::string want = ToLowerASCII(std::string(TrimAsciiSpace(sha256)));
  if (want.empty()) co_return Error::New(kNoDigestRefusal);
  Offer offer;
  {
    std::lock_guard lock(mu_);
    if (!offer_) co_return Error::New(kNoOfferRefusal);
    if (offer_->url != url || offer_->sha256 != want) co_return Error::New(kNotTheOfferRefusal);
    if (applying_) co_return Error::New(kBusyRefusal);
    applying_ = true;
    offer = *offer_;
  }
  // Whatever the outcome, the next attempt may start once this one has ended.
  struct Done {
    Updater* self;
    ~Done() {
      std::lock_guard lock(self->mu_);
      self->applying_ = false;
    }
  } done{this};

  platform::UpdateHandoff& handoff = *options_.handoff;
  auto executable = handoff.ExecutablePath();
  if (!executable.ok()) co_return executable.error();
  auto temp_dir = TempDir();
  if (!temp_dir.ok()) co_return temp_dir.error();
  std::error_code ec;
  fs::path resolved = fs::canonical(*executable, ec);
  if (ec) resolved = *executable;
  const std::string install_dir = resolved.parent_path().string();

  logf("update: download started url=%s", url);
  if (options_.progress) options_.progress(0);

  const std::string installer = (fs::path(*temp_dir) / handoff.InstallerName()).string();
  Error downloaded = co_await DownloadFileWithProgress(ctx, url, installer);
  // A partial or rejected download is of no use to anyone: it goes at once.
  std::error_code ignored;
  if (downloaded) {
    logf("update: download error: %v", downloaded);
    fs::remove(installer, ignored);
    co_return downloaded;
  }
  logf("update: download complete → %s", installer);

  auto got = FileSHA256Hex(installer);
  if (!got.ok()) {
    logf("update: sha256 read error: %v", got.error());
    fs::remove(installer, ignored);
    co_return got.error();
  }
  if (*got != want) {
    logf("update: sha256 mismatch got=%s want=%s", *got, want);
    fs::remove(installer, ignored);
    co_return Errorf("sha256 mismatch: got %s want %s", *got, want);
  }
  logf("update: sha256 ok");
  if (Error err = handoff.CheckInstaller(installer, offer.version)) {
    logf("update: installer refused: %v", err);
    fs::remove(installer, ignored);
    co_return err;
  }

  std::string script_dir = handoff.ScriptDir();
  if (script_dir.empty()) script_dir = *temp_dir;
  const std::string script = (fs::path(script_dir) / handoff.ScriptName()).string();
  if (Error err =
          platform::WritePrivateFile(script, handoff.ScriptText(installer, install_dir, script))) {
    co_return err;
  }
  fs::permissions(script, handoff.ScriptPerms(), ec);
  if (ec) co_return Errorf("chmod %s: %s", script, ec.message());

  // Awaited from a local: GCC 12 destroys a lambda temporary of a co_await expression twice.
  platform::UpdateHandoff* handoff_ptr = &handoff;
  auto start = [handoff_ptr, script] { return handoff_ptr->Start(script); };
  auto call = platform::RunBlocking(&blocking_, ctx, std::move(start));
  Error launched = co_await std::move(call);
  if (launched) {
    logf("update: installer launch error: %v", launched);
    co_return launched;
  }
  logf("update: installer launched, restarting app (installDir=%s)", install_dir);

  // The script is running: the quit goes ahead even if the wait is cut short.
  (void)co_await Sleep(ctx, options_.clock, kQuitDelay);
  if (options_.quit) options_.quit();
  co_return Error();
}

}  // namespace torvik::update
