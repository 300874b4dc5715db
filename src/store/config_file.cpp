#include "store/config_file.h"

#include <boost/url/parse.hpp>
#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "net/url.h"
#include "platform/config_dir.h"

namespace torvik::store {
namespace {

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

void WriteJson(JsonWriter& w, const AppConfig& r) {
  w.BeginObject();
  w.Member("server_url", r.ServerURL);
  if (r.Telemetry) w.Member("telemetry", *r.Telemetry);
  w.EndObject();
}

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
  const auto parsed = net::ParseHttpURL(trimmed);
  if (!parsed || parsed->scheme != "http") return std::string(url);
  const auto def = net::ParseHttpURL(default_base_url);
  // Host and port as written: an explicit port makes the host differ.
  if (!def || !EqualFoldASCII(parsed->host_header, def->host_header)) return std::string(url);
  // Everything after the scheme stays as written.
  return "https" + std::string(trimmed.substr(parsed->scheme.size()));
}

// The address is checked by the transport's own parser, so that what is saved is what
// every later request can use; the classes of refusal are told apart by what is missing.
Error ValidateServerURL(std::string_view text) {
  const auto url = net::ParseHttpURL(text);
  if (url) return {};
  if (url.error().Is(net::ErrMissingHost())) return Error::New("невалидный URL");
  if (url.error().Is(net::ErrUnsupportedScheme())) {
    // "mailto:a@b.c" or "example.com:8080": a scheme but no host.
    const auto uri = boost::urls::parse_uri(text);
    if (uri && uri->encoded_host().empty()) return Error::New("невалидный URL");
    return Error::New("URL должен начинаться с https:// или http://");
  }
  // Without a scheme: a bare host name ("example.com") has no host as a URL, and one
  // written after "//" lacks the scheme.
  if (const auto reference = boost::urls::parse_uri_reference(text);
      reference && !reference->has_scheme()) {
    if (reference->encoded_host().empty()) return Error::New("невалидный URL");
    return Error::New("URL должен начинаться с https:// или http://");
  }
  // The transport's reason; the text without user information, as in every error.
  return Errorf("невалидный URL: parse %q: %s", net::RedactURL(text), url.error().Cause().Text());
}

}  // namespace torvik::store
