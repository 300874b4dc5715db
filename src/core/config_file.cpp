#include "core/config_file.h"

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "core/records_json.h"
#include "platform/config_dir.h"

namespace torvik::core {
namespace {

// --- URL parsing ---------------------------------------------------------------------------
// The server address is checked the way the service's own tools parse URLs (the rules of
// Go's net/url), so that the same inputs are accepted and rejected, with the same reasons:
// "example.com:8080" is the scheme "example.com" with an opaque rest and no host,
// "192.168.1.10:8080" is a relative path whose first segment holds a colon, and raw UTF-8 is
// allowed in host names and paths.

struct URLParts {
  std::string scheme;  // lower case; "" when there is none
  std::string host;    // host and port, unescaped; "" when there is none
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Characters a host may hold unescaped: alphanumerics, the unreserved marks, the
// sub-delimiters, ':' of the port, the brackets of IPv6 literals, and <, >, ".
bool HostChar(unsigned char c) {
  return IsAlnum(c) || std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

enum class Part { kHost, kZone, kOther };

// Decodes the %-escapes of `s`; sets `reason` and returns "" when one is malformed or, in a
// host, when a character or an escape is not allowed there.
std::string Unescape(std::string_view s, Part part, std::string* reason) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        *reason = "invalid URL escape " + Quote(s.substr(i, 3));
        return "";
      }
      const int v = Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]);
      const bool pct25 = s.substr(i, 3) == "%25";
      // Hosts escape only non-ASCII bytes (and % in IPv6 zones); zones allow escapes of what
      // could be written directly, and spaces.
      if ((part == Part::kHost && Unhex(s[i + 1]) < 8 && !pct25) ||
          (part == Part::kZone && !pct25 && v != ' ' && !HostChar(v))) {
        *reason = "invalid URL escape " + Quote(s.substr(i, 3));
        return "";
      }
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    if (part != Part::kOther && c < 0x80 && !HostChar(c)) {
      *reason = "invalid character " + Quote(s.substr(i, 1)) + " in host name";
      return "";
    }
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

// An empty port or ':' followed by digits only.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return port.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

std::string ParseHost(std::string_view host, std::string* reason) {
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      *reason = "missing ']' in host";
      return "";
    }
    const std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) {
      *reason = "invalid port " + Quote(port) + " after host";
      return "";
    }
    if (const size_t zone = host.substr(0, close).find("%25"); zone != std::string_view::npos) {
      std::string out = Unescape(host.substr(0, zone), Part::kHost, reason);
      if (reason->empty()) out += Unescape(host.substr(zone, close - zone), Part::kZone, reason);
      if (reason->empty()) out += Unescape(host.substr(close), Part::kHost, reason);
      return out;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) {
      *reason = "invalid port " + Quote(port) + " after host";
      return "";
    }
  }
  return Unescape(host, Part::kHost, reason);
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (!IsAlnum(c) && std::string_view("-._:~!$&'()*+,;=%@").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The reason, or "" when `raw` (without its fragment) parses.
std::string ParseWithoutFragment(std::string_view raw, URLParts* url) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7F) return "net/url: invalid control character in URL";
  }
  if (raw == "*") return "";

  // A scheme is letters, then letters, digits, '+', '-' or '.', up to the first ':'.
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return "missing protocol scheme";
      for (char s : raw.substr(0, i)) {
        url->scheme += (s >= 'A' && s <= 'Z') ? static_cast<char>(s - 'A' + 'a') : s;
      }
      rest = raw.substr(i + 1);
    }
    break;
  }

  rest = rest.substr(0, rest.find('?'));
  if (!rest.starts_with('/')) {
    if (!url->scheme.empty()) return "";  // opaque, as in "mailto:x" or "example.com:8080"
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return "first path segment in URL cannot contain colon";
    }
  }

  std::string reason;
  if ((!url->scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    const size_t at = authority.rfind('@');
    url->host =
        ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1), &reason);
    if (!reason.empty()) return reason;
    if (at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return "net/url: invalid userinfo";
      Unescape(userinfo.substr(0, userinfo.find(':')), Part::kOther, &reason);
      if (reason.empty() && userinfo.find(':') != std::string_view::npos) {
        Unescape(userinfo.substr(userinfo.find(':') + 1), Part::kOther, &reason);
      }
      if (!reason.empty()) return reason;
    }
  }
  Unescape(rest, Part::kOther, &reason);
  return reason;
}

// Parses as the service's tools do; the error is "parse "<text>": <reason>".
Result<URLParts> ParseURL(std::string_view raw) {
  const size_t hash = raw.find('#');
  const std::string_view main = raw.substr(0, hash);
  URLParts url;
  if (std::string reason = ParseWithoutFragment(main, &url); !reason.empty()) {
    return Errorf("parse %q: %s", main, reason);
  }
  if (hash != std::string_view::npos) {
    std::string reason;
    Unescape(raw.substr(hash + 1), Part::kOther, &reason);
    if (!reason.empty()) return Errorf("parse %q: %s", raw, reason);
  }
  return url;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::filesystem::path FromUTF8(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

}  // namespace

ConfigFile::ConfigFile(PathFunc path, std::string default_base_url)
    : path_(std::move(path)), default_base_url_(std::move(default_base_url)) {}

AppConfig ConfigFile::Load() const {
  std::lock_guard lock(mu_);
  return LoadLocked();
}

Error ConfigFile::Save(const std::string& server_url, std::optional<bool> telemetry) {
  std::lock_guard lock(mu_);
  return SaveLocked(AppConfig{server_url, telemetry});
}

Error ConfigFile::Update(const std::function<bool(AppConfig&)>& change) {
  std::lock_guard lock(mu_);
  AppConfig config = LoadLocked();
  if (!change(config)) return {};
  return SaveLocked(config);
}

AppConfig ConfigFile::LoadLocked() const {
  const Result<std::string> path = path_();
  if (!path) return {};
  std::ifstream in(FromUTF8(*path), std::ios::binary);
  std::string data;
  char buf[4096];
  // istream::read turns a read error (a folder in place of the file) into badbit.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) data.append(buf, in.gcount());
  if (in.bad() || !in.eof()) return {};
  const auto value = ParseJson(data);
  if (!value) return {};
  AppConfig config;
  JsonObjectReader reader(*value);
  reader.Read("server_url", config.ServerURL).Read("telemetry", config.Telemetry);
  if (reader.error()) return {};
  return config;
}

Error ConfigFile::SaveLocked(const AppConfig& config) {
  const Result<std::string> path = path_();
  if (!path) return path.error();
  return platform::WritePrivateFile(*path, IndentJson(ToJson(config)));
}

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0, end = 0;  // the first and one past the last non-space character
  bool seen = false;
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t n = DecodeUtf8(text.substr(i), &r);
    const bool space = n != 0 && IsSpace(r);
    if (n == 0) n = 1;
    if (!space) {
      if (!seen) begin = i;
      seen = true;
      end = i + n;
    }
    i += n;
  }
  return text.substr(begin, end - begin);
}

std::string_view TrimBaseURL(std::string_view text) {
  text = TrimSpace(text);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::string MigrateHTTPToHTTPS(std::string_view url, std::string_view default_base_url) {
  const std::string_view trimmed = TrimBaseURL(url);
  const Result<URLParts> parsed = ParseURL(trimmed);
  if (!parsed || parsed->scheme != "http") return std::string(url);
  const Result<URLParts> def = ParseURL(default_base_url);
  if (!def || !EqualFoldASCII(parsed->host, def->host)) return std::string(url);
  // Everything after the scheme stays as written.
  return "https" + std::string(trimmed.substr(parsed->scheme.size()));
}

Error ValidateServerURL(std::string_view text) {
  const Result<URLParts> url = ParseURL(text);
  if (!url) return Error::Wrap("невалидный URL", url.error());
  if (url->host.empty()) return Error::New("невалидный URL");
  if (url->scheme != "https" && url->scheme != "http") {
    return Error::New("URL должен начинаться с https:// или http://");
  }
  return {};
}

}  // namespace torvik::core
