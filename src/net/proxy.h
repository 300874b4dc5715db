#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace torvik::net {

// Chooses the proxy for a request: "" for a direct connection, otherwise the proxy's URL
// ("http://host:port", optionally with "user:password@"; a value without a scheme is taken
// as http). Called for every connection the client opens.
using ProxyFunc =
    std::function<std::string(std::string_view scheme, std::string_view host, uint16_t port)>;

// A proxy as a connection through it needs it.
struct ProxyEndpoint {
  std::string host;
  uint16_t port = 0;
  std::string authorization;  // "Basic ..." when the URL carries user information
};

// Reads a proxy URL ("http://[user:password@]host[:port]"); errors start with "proxy: " and
// quote the URL without its user information.
Result<ProxyEndpoint> ParseProxyURL(const std::string& text);

// The proxy settings of the environment.
struct ProxySettings {
  std::string http_proxy;   // for http URLs
  std::string https_proxy;  // for https URLs
  // Comma-separated hosts that go direct: "*" (every host), a name (that host and its
  // subdomains: "example.com" matches "api.example.com"), ".name" (subdomains only), an IP
  // address or a CIDR range ("10.0.0.0/8"); each may end in ":port" to match that port only.
  std::string no_proxy;

  // HTTP_PROXY, HTTPS_PROXY and NO_PROXY, or their lower-case forms when the upper-case
  // ones are unset or empty.
  static ProxySettings FromEnvironment();
};

// The rule of `settings`. Loopback hosts ("localhost", names under ".localhost", 127.0.0.0/8
// and ::1) always go direct.
ProxyFunc ProxyFromSettings(ProxySettings settings);

// The value of environment variable `upper`, or of `lower` when `upper` is unset or empty.
std::string GetEnvAny(const char* upper, const char* lower);

// ProxyFromSettings(ProxySettings::FromEnvironment()): the environment is read once, here.
ProxyFunc ProxyFromEnvironment();

}  // namespace torvik::net
