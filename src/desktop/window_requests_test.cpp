#include "desktop/window_requests.h"

#include <gtest/gtest.h>

namespace torvik::desktop {
namespace {

using Kind = WindowRequest::Kind;

TEST(WindowRequestsTest, DecodesEveryOp) {
  struct Case {
    const char* text;
    Kind kind;
    const char* url;
  } cases[] = {
      {R"({"op":"minimise"})", Kind::kMinimise, ""},
      {R"({"op":"toggleMaximise"})", Kind::kToggleMaximise, ""},
      {R"({"op":"hide"})", Kind::kHide, ""},
      {R"({"op":"drag"})", Kind::kDrag, ""},
      {R"({"op":"openURL","url":"https://torvik.lan/topup?amount=500"})", Kind::kOpenURL,
       "https://torvik.lan/topup?amount=500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto request = DecodeWindowRequest(c.text);
    ASSERT_TRUE(request.ok()) << request.error().Text();
    EXPECT_EQ(request->kind, c.kind);
    EXPECT_EQ(request->url, c.url);
  }
}

TEST(WindowRequestsTest, RefusesOtherRequestsAndLinks) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"drag", "window request: expected a JSON object"},
      {R"({"op":1})", "window request: \"op\" must be a string"},
      {R"({"op":"close"})", "window request: unknown op \"close\""},
      {R"({"op":"openURL"})", "window request: openURL takes an http or https address"},
      {R"({"op":"openURL","url":"file:///etc/passwd"})",
       "window request: openURL takes an http or https address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeWindowRequest(c.text).error().Text(), c.error);
  }
}

TEST(WindowRequestsTest, OnlyWebAddressesGoToTheBrowser) {
  for (const char* url :
       {"http://127.0.0.1:8080/x", "https://torvik.lan/", "HTTPS://Example.org"}) {
    EXPECT_TRUE(IsWebURL(url)) << url;
  }
  for (const char* url :
       {"", "torvik://join/abc", "javascript:alert(1)", "file:///tmp/x", "https:/no-host",
        "https://", "/relative", "https://a b/", "ftp://example.org/"}) {
    EXPECT_FALSE(IsWebURL(url)) << url;
  }
}

}  // namespace
}  // namespace torvik::desktop
