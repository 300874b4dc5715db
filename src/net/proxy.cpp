/*
 * Decides, for each request, which proxy URL to use from HTTP_PROXY/HTTPS_PROXY/NO_PROXY-style
 * settings, and parses that URL into a host, a port and a Basic authorization value.
 * ProxyFromSettings picks the proxy by scheme and bypasses it for loopback hosts and for hosts
 * that match NO_PROXY. MatchesNoProxy reads the comma-separated NO_PROXY entries through
 * SplitPort, InCidr and ParseIp. ParseProxyURL then turns the chosen string into a ProxyEndpoint.
 */
#include "net/proxy.h"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "net/http.h"
#include "net/url.h"

namespace torvik::net {
namespace {

namespace ip = boost::asio::ip;

// One pair of surrounding brackets is stripped so that "[::1]" parses; host names give nullopt.
std::optional<ip::address> ParseIp(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

bool IsLoopback(std::string_view host) {
  if (EqualFold(host, "localhost")) return true;
  // The length check makes sure a label comes before ".localhost".
  if (host.size() > 10 && EqualFold(host.substr(host.size() - 10), ".localhost")) return true;
  auto address = ParseIp(host);
  return address && address->is_loopback();
}

// True when the first `bits` bits of `a` and `b` are equal.
template <class Bytes>
bool SamePrefix(const Bytes& a, const Bytes& b, int bits) {
  // Each byte uses up 8 bits. For bits=20, bytes 0 and 1 compare fully and byte 2 uses mask 0xf0.
  // With bits=0 the result is true.
  for (size_t i = 0; i < a.size() && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool InCidr(const ip::address& address, std::string_view cidr) {
  auto slash = cidr.find('/');
  auto network = ParseIp(cidr.substr(0, slash));
  if (!network) return false;
  int bits = 0;
  for (char c : cidr.substr(slash + 1)) {
    // Digits are rejected once the value passes 128, before the next multiply, so a long digit run
    // cannot overflow.
    if (c < '0' || c > '9' || bits > 128) return false;
    bits = bits * 10 + (c - '0');
  }
  // The families must match, so an IPv4 address never matches an IPv6 network.
  if (network->is_v4() && address.is_v4()) {
    return bits <= 32 && SamePrefix(network->to_v4().to_bytes(), address.to_v4().to_bytes(), bits);
  }
  if (network->is_v6() && address.is_v6()) {
    return bits <= 128 && SamePrefix(network->to_v6().to_bytes(), address.to_v6().to_bytes(), bits);
  }
  return false;
}

// Splits "name:port" (or "[v6]:port"); a missing port is 0.
std::pair<std::string_view, uint16_t> SplitPort(std::string_view entry) {
  auto colon = entry.rfind(':');
  if (colon == std::string_view::npos) return {entry, 0};
  // A bare IPv6 address has more than one colon and no brackets: no port.
  if (entry.find(':') != colon && entry.front() != '[') return {entry, 0};
  // A non-digit or an over-range port makes the whole entry a name with port 0. Examples:
  // "example.com:8080" gives ("example.com", 8080), "[::1]:443" gives ("::1", 443), and "::1"
  // gives ("::1", 0).
  unsigned port = 0;
  for (char c : entry.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return {entry, 0};
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  // An explicit ":0" counts as no port.
  if (port == 0 || port > 65535) return {entry, 0};
  auto name = entry.substr(0, colon);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  return {name, static_cast<uint16_t>(port)};
}

bool HasSuffixFold(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         EqualFold(text.substr(text.size() - suffix.size()), suffix);
}

// Returns true on the first entry that matches. Entries are trimmed and empty ones are skipped. A
// CIDR entry only matches IP hosts, and an entry with a port only matches that port.
bool MatchesNoProxy(std::string_view no_proxy, std::string_view host, uint16_t port) {
  auto address = ParseIp(host);
  while (!no_proxy.empty()) {
    auto comma = no_proxy.find(',');
    auto entry = TrimBlanks(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string_view::npos) {
      if (address && InCidr(*address, entry)) return true;
      continue;
    }
    auto [name, entry_port] = SplitPort(entry);
    if (entry_port != 0 && entry_port != port) continue;
    // IP entries match only an equal IP host, never a name.
    if (auto entry_address = ParseIp(name)) {
      if (address && *address == *entry_address) return true;
      continue;
    }
    if (address) continue;
    // A leading dot matches by suffix alone, so ".example.com" matches "a.example.com" but not
    // "example.com". Without the dot the host must be equal or end in "." plus the name, so
    // "example.com" matches "a.example.com" but not "badexample.com".
    if (name.front() == '.') {
      if (HasSuffixFold(host, name)) return true;
    } else if (EqualFold(host, name) || (host.size() > name.size() && HasSuffixFold(host, name) &&
                                         host[host.size() - name.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The upper-case name wins, and an empty value counts as unset.
std::string GetEnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

ProxySettings ProxySettings::FromEnvironment() {
  return ProxySettings{
      .http_proxy = GetEnvAny("HTTP_PROXY", "http_proxy"),
      .https_proxy = GetEnvAny("HTTPS_PROXY", "https_proxy"),
      .no_proxy = GetEnvAny("NO_PROXY", "no_proxy"),
  };
}

ProxyFunc ProxyFromSettings(ProxySettings settings) {
  return [settings = std::move(settings)](std::string_view scheme, std::string_view host,
                                          uint16_t port) -> std::string {
    if (IsLoopback(host)) return "";
    const std::string& proxy = scheme == "https" ? settings.https_proxy : settings.http_proxy;
    if (proxy.empty() || MatchesNoProxy(settings.no_proxy, host, port)) return "";
    if (proxy.find("://") == std::string::npos) return "http://" + proxy;
    return proxy;
  };
}

ProxyFunc ProxyFromEnvironment() { return ProxyFromSettings(ProxySettings::FromEnvironment()); }

namespace beast = boost::beast;
namespace urls = boost::urls;

Result<ProxyEndpoint> ParseProxyURL(const std::string& text) {
  auto parsed = urls::parse_absolute_uri(text);
  if (!parsed) {
    return Errorf("proxy: parse url %q: %s", RedactURL(text), parsed.error().message());
  }
  urls::url_view url = *parsed;
  if (!EqualFold(url.scheme(), "http")) {
    return Errorf("proxy: unsupported proxy scheme %q", std::string(url.scheme()));
  }
  if (url.encoded_host().empty()) {
    return Errorf("proxy: parse url %q: missing host", RedactURL(text));
  }
  ProxyEndpoint proxy;
  proxy.host = url.host_address();
  proxy.port = 80;
  if (url.has_port() && !url.port().empty()) {
    proxy.port = url.port_number();
    if (proxy.port == 0) return Errorf("proxy: parse url %q: invalid port", RedactURL(text));
  }
  if (url.has_userinfo()) {
    std::string credentials = url.user() + ":" + url.password();
    // The buffer is sized for the encoded length, then trimmed to what encode actually wrote.
    std::string encoded(beast::detail::base64::encoded_size(credentials.size()), '\0');
    encoded.resize(
        beast::detail::base64::encode(encoded.data(), credentials.data(), credentials.size()));
    proxy.authorization = "Basic " + encoded;
  }
  return proxy;
}

}  // namespace torvik::net
