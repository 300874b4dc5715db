#include "core/invite_token.h"

#include <gtest/gtest.h>

namespace torvik::core {
namespace {

TEST(InviteTokenTest, TakesTheTokenOutOfWhatTheUserPasted) {
  struct Case {
    std::string text;
    std::string base_url;
    std::string token;
  };
  const Case cases[] = {
      {"torvik://join/abc123", "https://torvik.lan", "abc123"},
      {"torvik://join/abc123/", "https://torvik.lan", "abc123/"},  // a known prefix: kept
      {"  abc123 \n", "https://torvik.lan", "abc123"},
      {"https://torvik.lan/join/abc123", "https://torvik.lan", "abc123"},
      {"http://torvik.lan/join/abc123", "https://torvik.lan/", "abc123"},
      {"https://127.0.0.1:8443/join/a%20b/", "http://127.0.0.1:8443", "a%20b/"},
      {"https://other.example/x/abc123/", "https://torvik.lan", "abc123"},
      {"https://other.example/", "https://torvik.lan", "https://other.example/"},
      {"join/abc123", "https://torvik.lan", "abc123"},
      {"not a url %zz", "https://torvik.lan", "not a url %zz"},
      {"", "https://torvik.lan", ""},
      {"torvik://join/abc", "", "abc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractInviteToken(c.text, c.base_url), c.token) << c.text << " / " << c.base_url;
  }
}

}  // namespace
}  // namespace torvik::core
