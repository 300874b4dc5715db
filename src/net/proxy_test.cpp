/*
 * Checks the rule built by ProxyFromSettings against a table of NO_PROXY values, schemes, hosts
 * and ports, each with the proxy URL it should give, and checks that empty settings send
 * everything direct.
 */
#include "net/proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvik::net {
namespace {

TEST(ProxyTest, ChoosesProxyPerSchemeHostAndNoProxy) {
  struct Case {
    std::string no_proxy;
    std::string scheme;
    std::string host;
    uint16_t port;
    std::string want;
  };
  const std::string http = "http://proxy:3128";
  const std::string https = "http://secure-proxy:8080";
  // The rows show several rules. Loopback hosts go direct even with an empty no_proxy.
  // ".example.com" leaves the bare domain proxied. A ":port" entry matches only that port, so 443
  // is proxied and 8443 is not. A bracketed IPv6 entry may carry a port too.
  const std::vector<Case> cases = {
      {"", "http", "example.com", 80, http},
      {"", "https", "example.com", 443, https},
      {"", "https", "localhost", 443, ""},
      {"", "http", "api.localhost", 80, ""},
      {"", "http", "127.0.0.1", 80, ""},
      {"", "http", "127.9.9.9", 80, ""},
      {"", "http", "::1", 80, ""},
      {"*", "https", "example.com", 443, ""},
      {"example.com", "https", "example.com", 443, ""},
      {"example.com", "https", "api.EXAMPLE.com", 443, ""},
      {"example.com", "https", "notexample.com", 443, https},
      {".example.com", "https", "example.com", 443, https},
      {".example.com", "https", "api.example.com", 443, ""},
      {"a.org, example.com:8443", "https", "example.com", 443, https},
      {"a.org, example.com:8443", "https", "example.com", 8443, ""},
      {"10.0.0.0/8", "http", "10.20.30.40", 80, ""},
      {"10.0.0.0/8", "http", "11.0.0.1", 80, http},
      {"192.168.1.5", "http", "192.168.1.5", 80, ""},
      {"2001:db8::/32", "http", "2001:db8::7", 80, ""},
      {"[2001:db8::7]:80", "http", "2001:db8::7", 80, ""},
  };
  for (const auto& c : cases) {
    // Labels any failure with the row's no_proxy and host, so the failing row can be found.
    SCOPED_TRACE(c.no_proxy + " " + c.host);
    auto proxy = ProxyFromSettings(
        {.http_proxy = http, .https_proxy = "secure-proxy:8080", .no_proxy = c.no_proxy});
    EXPECT_EQ(proxy(c.scheme, c.host, c.port), c.want);
  }
}

TEST(ProxyTest, NoSettingsMeansDirect) {
  // With every field empty, no scheme has a proxy, so both calls expect "".
  auto proxy = ProxyFromSettings({});
  EXPECT_EQ(proxy("https", "example.com", 443), "");
  EXPECT_EQ(proxy("http", "example.com", 80), "");
}

}  // namespace
}  // namespace torvik::net
