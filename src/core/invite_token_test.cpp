/*
 * Checks ExtractInviteToken on each of its routes with a table of pasted text, base URL and
 * expected token. The routes are the deep link and the service's https and http join links,
 * including a base URL with a trailing slash or a port. The table also covers foreign or relative
 * links reduced to their last path piece, and unparseable or empty text returned as given.
 */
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
      // Codes keep their case: older ones tell upper from lower case.
      {"https://torvik.lan/join/aB3-x_Z", "https://torvik.lan", "aB3-x_Z"},
      {"torvik://join/7K3M9QXR", "https://torvik.lan", "7K3M9QXR"},
      {"https://other.example/join/7k3m9qxr", "https://torvik.lan", "7k3m9qxr"},
      {" aB3-x_Z ", "https://torvik.lan", "aB3-x_Z"},
  };
  for (const auto& c : cases) {
    // The failure message names the row's text and base URL.
    EXPECT_EQ(ExtractInviteToken(c.text, c.base_url), c.token) << c.text << " / " << c.base_url;
  }
}

}  // namespace
}  // namespace torvik::core
