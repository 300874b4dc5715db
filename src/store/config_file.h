#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/result.h"

namespace torvik::store {

// The settings file's content, and what GetConfig returns.
struct AppConfig {
  std::string ServerURL;          // "" means the default
  std::optional<bool> Telemetry;  // absent: the user has not answered
  bool operator==(const AppConfig&) const = default;
};

// The file's JSON object, which is also GetConfig's answer: "telemetry" is left out when no
// answer is stored.
void WriteJson(JsonWriter& w, const AppConfig& r);

// The settings file: the service's base URL and the user's telemetry answer, one small JSON
// object:
//
//   {
//     "server_url": "https://example.org",
//     "telemetry": true
//   }
//
// The file is read anew by every call; nothing is cached. All reads and writes take one
// settings lock, so overlapping calls neither lose each other's changes (see Update) nor
// see a half-written file. Safe for concurrent use.
class ConfigFile {
 public:
  // `path` gives the file's full path, or the error that the location is unavailable
  // (platform::ConfigFilePath in the application).
  using PathFunc = std::function<Result<std::string>()>;

  ConfigFile(PathFunc path, std::string default_base_url);

  // The service's own base URL: https, no path, no trailing slash.
  const std::string& DefaultBaseURL() const { return default_base_url_; }

  // The stored settings. Never fails: when the location is unavailable or the file is
  // missing, unreadable, not JSON or holds a member of the wrong type, both members are
  // absent (ServerURL "", no Telemetry). Keys match without regard to letter case; a null
  // telemetry is absent; other members are ignored.
  AppConfig Load() const;

  // Writes the file anew, indented, with "server_url" always and "telemetry" only when set;
  // missing folders are created (owner-only), the file is readable by the owner only and
  // replaced atomically. Returns the error of the location, of a folder or of the write.
  Error Save(const std::string& server_url, std::optional<bool> telemetry);

  // A read-modify-write under the settings lock: `change` gets the stored settings (as Load
  // gives them) and returns true to have them saved, false to leave the file untouched.
  // Returns Save's error. `change` must not call Load, Save or Update (the lock is held). For
  // example, at start:
  //
  //   config.Update([&](AppConfig& c) {
  //     std::string migrated = MigrateHTTPToHTTPS(c.ServerURL, config.DefaultBaseURL());
  //     if (migrated == c.ServerURL) return false;
  //     c.ServerURL = migrated;
  //     return true;
  //   });
  Error Update(const std::function<bool(AppConfig&)>& change);

 private:
  AppConfig LoadLocked() const;
  Error SaveLocked(const AppConfig& config);

  const PathFunc path_;
  const std::string default_base_url_;
  mutable std::mutex mu_;  // the settings lock: held across every read and write of the file
};

// `text` without white space (as Unicode defines it) at either end.
std::string_view TrimSpace(std::string_view text);

// `text` without white space at either end and without any trailing "/": the form in which
// a base URL is used.
std::string_view TrimBaseURL(std::string_view text);

// The start-up rewrite of a stored base URL: when `url` (trimmed as by TrimBaseURL) is an
// http URL of the same host and port as `default_base_url`, letter case ignored, the
// trimmed URL with the scheme https; otherwise `url` unchanged. An explicit port makes the
// host differ, so "http://host:80" stays as it is.
std::string MigrateHTTPToHTTPS(std::string_view url, std::string_view default_base_url);

// Checks a server address the user entered, exactly as given (no trimming), with the
// parser of every request (net::ParseHttpURL): it accepts exactly what the transport can
// use. Host names must be ASCII: an internationalised one is written in its "xn--" form.
//   - text that does not parse as a URL: "невалидный URL: parse "<text>": <reason>" (the
//     transport's reason; the text without user information);
//   - a URL without host (a bare host name, or a host and port, without scheme):
//     "невалидный URL";
//   - a scheme other than http or https: "URL должен начинаться с https:// или http://".
// On success the text starts with "http:" or "https:" in some letter case.
Error ValidateServerURL(std::string_view text);

}  // namespace torvik::store
