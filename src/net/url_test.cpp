#include "net/url.h"

#include <gtest/gtest.h>

#include <string>

namespace torvik::net {
namespace {

TEST(ParseHttpURLTest, TakesWhatARequestNeeds) {
  struct Case {
    std::string in;
    bool tls;
    std::string host;
    uint16_t port;
    std::string host_header, target, absolute;
  } cases[] = {
      {"http://example.org", false, "example.org", 80, "example.org", "/", "http://example.org/"},
      {"HTTPS://Example.org:8443/a/b?q=1#top", true, "Example.org", 8443, "Example.org:8443",
       "/a/b?q=1", "https://Example.org:8443/a/b?q=1"},
      {"http://user:pass@[::1]:8080/x", false, "::1", 8080, "[::1]:8080", "/x",
       "http://[::1]:8080/x"},
      {"http://a%41.com/", false, "aA.com", 80, "a%41.com", "/", "http://a%41.com/"},
      {"http://xn--e1afmkfd.xn--p1ai/", false, "xn--e1afmkfd.xn--p1ai", 80, "xn--e1afmkfd.xn--p1ai",
       "/", "http://xn--e1afmkfd.xn--p1ai/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = ParseHttpURL(c.in);
    ASSERT_TRUE(url.ok()) << url.error().Text();
    EXPECT_EQ(url->tls, c.tls);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->host_header, c.host_header);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->absolute, c.absolute);
  }
}

TEST(ParseHttpURLTest, RefusesWhatItCannotUseWithoutShowingCredentials) {
  enum Kind { kSyntax, kNoHost, kScheme };
  struct Case {
    std::string in, error;
    Kind kind;
  } cases[] = {
      {"no url", R"(parse url "no url": invalid character " " in URL)", kSyntax},
      {"http://сервер.рф/", R"(parse url "http://сервер.рф/": non-ASCII character in URL)",
       kSyntax},
      {"http://x/\n", R"(parse url "http://x/\n": invalid control character in URL)", kSyntax},
      // Boost.URL alone would take "port" for the path and 99999 for 34463.
      {"http://host:port/x", R"(parse url "http://host:port/x": invalid port ":port" after host)",
       kSyntax},
      {"http://u:secret@h:99999/", R"(parse url "http://h:99999/": invalid port)", kSyntax},
      {"http://h:0/", R"(parse url "http://h:0/": invalid port)", kSyntax},
      {"http://x/%zz", R"(parse url "http://x/%zz": )", kSyntax},
      {"http:///path", R"(parse url "http:///path": missing host)", kNoHost},
      {"http://u:secret@/", R"(parse url "http:///": missing host)", kNoHost},
      {"ftp://example.org", R"(unsupported protocol scheme "ftp")", kScheme},
      {"mailto:a@b.c", R"(unsupported protocol scheme "mailto")", kScheme},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = ParseHttpURL(c.in);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().Text().substr(0, c.error.size()), c.error);
    EXPECT_EQ(url.error().Text().find("secret"), std::string::npos);
    EXPECT_EQ(url.error().Is(ErrURLSyntax()), c.kind == kSyntax);
    EXPECT_EQ(url.error().Is(ErrMissingHost()), c.kind == kNoHost);
    EXPECT_EQ(url.error().Is(ErrUnsupportedScheme()), c.kind == kScheme);
    if (c.kind != kScheme) {
      // The cause is the reason alone.
      EXPECT_TRUE(url.error().Text().ends_with(": " + url.error().Cause().Text()));
    }
  }
}

TEST(RedactURLTest, DropsUserInformationEvenFromBrokenURLs) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://user:pass@proxy:3128", "http://proxy:3128"},
      {"https://u@h/p?q=a@b#c@d", "https://h/p?q=a@b#c@d"},
      {"http://a:b@c@bad host/x@y", "http://bad host/x@y"},
      {"http://host/path@x", "http://host/path@x"},
      {"user:pass@host:1", "user:pass@host:1"},  // no scheme: not a URL to take apart
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace torvik::net
