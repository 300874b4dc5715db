/*
 * Tests Router's matching, parameter decoding, refusals and query parsing, plus two helpers that
 * sit beside them. Each route's handler answers with its own status, and TestRouter builds one
 * table that both Find tests share. The cases run in loops under SCOPED_TRACE, so a failure names
 * the method and path. The last test checks HTML escaping and Authorization header parsing against
 * fixed expectations.
 */
#include "router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace torvik::service {
namespace {

using ::testing::ElementsAre;

// A coroutine that only answers with `status`. No test here awaits it, because Find returns the
// handler without calling it.
Awaitable<ServerResponse> AnswerWith(int status) { co_return ErrorReply(status, ""); }

// Tells the routes apart by the status their handler would answer with.
Handler Answer(int status) {
  // The lambda keeps its own copy of `status`, so each route's handler stays distinct after Answer
  // returns.
  return [status](ServerRequest) { return AnswerWith(status); };
}

// Mixes literal and parameter routes that overlap, such as "/api/friends/requests" against
// "/api/friends/{id}" and "/api/rooms/{room}" against the other routes under "/api/rooms". Several
// methods share "/api/rooms".
Router TestRouter() {
  Router router;
  router.Add("GET", "/api/rooms", Answer(200));
  router.Add("POST", "/api/rooms", Answer(201));
  router.Add("GET", "/api/rooms/{room}/members", Answer(202));
  router.Add("DELETE", "/api/rooms/{room}/members/{member}", Answer(203));
  router.Add("GET", "/api/friends/requests", Answer(204));
  router.Add("DELETE", "/api/friends/{id}", Answer(205));
  router.Add("GET", "/api/rooms/by-invite/{token}", Answer(206));
  router.Add("PATCH", "/api/rooms/{room}", Answer(207));
  return router;
}

TEST(RouterTest, FindsRoutesAndDecodesParameters) {
  Router router = TestRouter();
  struct Case {
    std::string method, path, pattern;
    std::map<std::string, std::string> params;
  };
  // "%C3%B6" decodes to the two bytes of a UTF-8 "ö", and "%20" decodes to a space. Decoding works
  // on bytes, not characters.
  std::vector<Case> cases = {
      {"GET", "/api/rooms", "/api/rooms", {}},
      {"POST", "/api/rooms", "/api/rooms", {}},
      {"GET", "/api/rooms/r1/members", "/api/rooms/{room}/members", {{"room", "r1"}}},
      {"DELETE",
       "/api/rooms/r%201/members/b%C3%B6b",
       "/api/rooms/{room}/members/{member}",
       {{"room", "r 1"},
        {"member",
         "b\xC3\xB6"
         "b"}}},
      // An encoded slash stays inside its segment.
      {"GET",
       "/api/rooms/by-invite/a%2Fb%3Fc",
       "/api/rooms/by-invite/{token}",
       {{"token", "a/b?c"}}},
      // A literal segment beats a parameter; the other method falls to the parameter.
      {"GET", "/api/friends/requests", "/api/friends/requests", {}},
      {"DELETE", "/api/friends/requests", "/api/friends/{id}", {{"id", "requests"}}},
      {"PATCH", "/api/rooms/by-invite", "/api/rooms/{room}", {{"room", "by-invite"}}},
  };
  // ASSERT stops this test at the first case that is not kFound, so the pattern and parameter
  // checks never read an empty match.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto match = router.Find(c.method, c.path);
    ASSERT_EQ(match.outcome, Router::Outcome::kFound);
    EXPECT_EQ(match.pattern, c.pattern);
    EXPECT_EQ(match.params, c.params);
  }
}

TEST(RouterTest, RefusesUnknownPathsOtherMethodsAndBadEncoding) {
  Router router = TestRouter();
  struct Case {
    std::string method, path;
    Router::Outcome outcome;
  };
  // "/api/rooms/" has three segments, like PATCH "/api/rooms/{room}", but its last segment is
  // empty. So no route fits under any method, and the result is kNotFound, not kMethodNotAllowed.
  std::vector<Case> cases = {
      {"GET", "/api/nothing", Router::Outcome::kNotFound},
      {"GET", "/api/rooms/", Router::Outcome::kNotFound},  // an empty parameter
      {"GET", "/api/rooms//members", Router::Outcome::kNotFound},
      {"GET", "/api/rooms/r1/members/m/extra", Router::Outcome::kNotFound},
      {"PUT", "/api/rooms", Router::Outcome::kMethodNotAllowed},
      {"GET", "/api/rooms/%zz/members", Router::Outcome::kBadPath},
      {"GET", "/api/rooms/%4", Router::Outcome::kBadPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(router.Find(c.method, c.path).outcome, c.outcome);
  }
  // GET and POST both fit "/api/rooms", so a DELETE lists them in sorted order.
  EXPECT_THAT(router.Find("DELETE", "/api/rooms").allowed, ElementsAre("GET", "POST"));
}

TEST(RouterTest, ParsesQueries) {
  // "bad=%g1" fails to decode and leaves no "bad" key. For the repeated "x", the first value "a
  // b!" is kept. "=v" parses into an empty key, which the test does not look at.
  auto query = ParseQuery("platform=windows&version=0.7.5&empty=&x=a+b%21&x=second&bad=%g1&=v");
  EXPECT_EQ(query["platform"], "windows");
  EXPECT_EQ(query["version"], "0.7.5");
  EXPECT_EQ(query["empty"], "");
  EXPECT_EQ(query["x"], "a b!");
  EXPECT_EQ(query.count("bad"), 0u);
}

// The expectations say the "Bearer" prefix is matched in any case and trailing blanks are dropped.
// Another scheme or an empty token gives "".
TEST(ExchangeTest, EscapesHtmlAndReadsBearerTokens) {
  EXPECT_EQ(EscapeHtml("<a href=\"x\">'&'</a>"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  struct Case {
    std::string header, token;
  };
  for (const auto& c : std::vector<Case>{
           {"Bearer abc", "abc"}, {"bearer abc ", "abc"}, {"Basic abc", ""}, {"Bearer ", ""}}) {
    ServerRequest request;
    request.headers.push_back({"Authorization", c.header});
    EXPECT_EQ(request.BearerToken(), c.token) << c.header;
  }
}

}  // namespace
}  // namespace torvik::service
