/*
 * Tests FriendsClient against a loopback TestHttpServer whose handler each test replaces. Calls
 * wraps the six fallible calls as closures that return an Error, so each test can loop over all of
 * them with one expectation. The flags are checked apart from them, because GetFeatureFlags
 * returns a plain list. The tests vary the reply status, the reply body and the token or base URL,
 * then inspect the server's request log.
 */
#include "api/http/friends.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/task.h"
#include "net/testing/test_http_server.h"

namespace torvik::api::http {
namespace {

using net::testing::TestHttpServer;
using net::testing::TestReply;
using net::testing::TestRequest;
using Texts = std::vector<std::string>;

// The friends client against a real HTTP server on loopback.
class FriendsClientTest : public ::testing::Test {
 protected:
  // The error of every call that can fail, by name; a list's success is no error.
  std::vector<std::pair<std::string, std::function<Error()>>> Calls(const std::string& token) {
    // Turns a Result<Done> into a bare Error. The list closures use .error() directly, and
    // EXPECT_FALSE(call()) in the path test relies on that being an empty Error on success.
    auto done = [](Result<Done> r) { return r.ok() ? Error() : r.error(); };
    return {
        {"GetFriends", [=, this] { return RunSync(client_.GetFriends(ctx_, token)).error(); }},
        {"GetFriendRequests",
         [=, this] { return RunSync(client_.GetFriendRequests(ctx_, token)).error(); }},
        {"SendFriendRequest",
         [=, this] { return done(RunSync(client_.SendFriendRequest(ctx_, token, "bob"))); }},
        {"AcceptFriendRequest",
         [=, this] { return done(RunSync(client_.AcceptFriendRequest(ctx_, token, "q1"))); }},
        {"DeclineFriendRequest",
         [=, this] { return done(RunSync(client_.DeclineFriendRequest(ctx_, token, "q1"))); }},
        {"RemoveFriend",
         [=, this] { return done(RunSync(client_.RemoveFriend(ctx_, token, "f1"))); }},
    };
  }

  TestHttpServer server_;
  // Default options, so the timeout is still kFriendsTimeout from the constructor.
  FriendsClient client_{server_.Origin(), {}};
  Context ctx_ = Context::Background();
};

TEST_F(FriendsClientTest, AnyStatusFrom200To299IsSuccessAndTheFlagsTakeOnly200) {
  // The handler captures status by reference, so each case changes the reply without registering a
  // new handler.
  int status = 0;
  server_.Handle("*", [&status](const TestRequest& req) {
    // A 204 reply carries no body.
    if (status == 204) return TestReply{.status = status};
    // Only the flags path gets ["friends"]; every other path gets "[]", which decodes as an empty
    // list.
    return TestReply{.status = status,
                     .body = req.target == "/api/feature-flags" ? R"(["friends"])" : "[]"};
  });
  struct Case {
    int status;
    std::string error;  // of every call; "" for success
    Texts flags;
  };
  // Statuses 201 and 299 pass every call, but the flags stay empty because they count only at
  // exactly 200. Statuses 300 and above fail every call with the status in the text.
  const std::vector<Case> cases = {
      {200, "", {"friends"}},
      {201, "", {}},
      {204, "", {}},
      {299, "", {}},
      {300, "сервер вернул 300", {}},
      {404, "сервер вернул 404", {}},
      {500, "сервер вернул 500", {}},
  };
  for (const Case& c : cases) {
    status = c.status;
    for (const auto& [name, call] : Calls("t0k")) {
      SCOPED_TRACE(name + " " + std::to_string(c.status));
      // A list needs a body, which a 204 reply has not.
      const bool no_list = c.status == 204 && name.starts_with("Get");
      EXPECT_EQ(call().Text(), no_list ? "json: incomplete JSON" : c.error);
    }
    SCOPED_TRACE(c.status);
    // The flags are checked once per status, after the six calls.
    EXPECT_EQ(RunSync(client_.GetFeatureFlags(ctx_, "t0k")), c.flags);
  }
}

TEST_F(FriendsClientTest, RequestsCarryTheGivenTokenAndTheirPaths) {
  // The body "[]" suits both the lists and the flags, so every call succeeds.
  server_.Handle("*", TestReply{.body = "[]"});
  for (const auto& [name, call] : Calls("t0k")) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(call());
  }
  RunSync(client_.GetFeatureFlags(ctx_, "t0k"));
  // The expected order is the order of Calls followed by the flags request. RemoveFriend and
  // DeclineFriendRequest differ only in the id.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"GET", "/api/friends"},          {"GET", "/api/friends/requests"},
      {"POST", "/api/friends/request"}, {"POST", "/api/friends/q1/accept"},
      {"DELETE", "/api/friends/q1"},    {"DELETE", "/api/friends/f1"},
      {"GET", "/api/feature-flags"},
  };
  // requests[2] is SendFriendRequest, the only request with a body.
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].second);
    EXPECT_EQ(requests[i].method, want[i].first);
    EXPECT_EQ(requests[i].target, want[i].second);
    EXPECT_EQ(requests[i].Header("Authorization"), "Bearer t0k");
    EXPECT_EQ(requests[i].Header("Accept"), "application/json");
  }
  EXPECT_EQ(requests[2].body, R"({"username":"bob"})");
  EXPECT_EQ(requests[2].Header("Content-Type"), "application/json");
  // One client: the calls share its connection.
  EXPECT_EQ(server_.Connections(), 1);
}

// The handler reads body by reference, so each case changes the reply.
TEST_F(FriendsClientTest, MalformedBodiesFailTheListsAndEmptyTheFlags) {
  std::string body;
  server_.Handle("*", [&body](const TestRequest&) { return TestReply{.body = body}; });
  struct Case {
    std::string body;
    std::string error;  // of GetFriendRequests; "" : an empty list
    Texts flags;
  };
  // The list errors come from ParseJson and ReadList over the whole body; the flags come from
  // ParseReply and ReadTexts. That is why "[] []" fails the list but gives empty flags, and why
  // ["a", null] fails the list, whose items must be objects, but gives the flags "a" and "".
  const std::vector<Case> cases = {
      {"null", "", {}},
      {"not json", "json: syntax error", {}},
      {"[", "json: incomplete JSON", {}},
      {R"({"id":"q1"})", "json: cannot unmarshal object into an array", {}},
      {R"([{"from_id":7}])",
       R"(json: cannot unmarshal number into field "from_id" of type string)",
       {}},
      {"[] []", "json: extra data", {}},
      {R"(["a", null])", "json: cannot unmarshal string into an object", {"a", ""}},
      {R"(["a", 1])", "json: cannot unmarshal string into an object", {}},
      {std::string("[\"\xff\"]"), "json: cannot unmarshal string into an object", {"\xef\xbf\xbd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    body = c.body;
    auto requests = RunSync(client_.GetFriendRequests(ctx_, "t0k"));
    if (c.error.empty()) {
      // A success case needs both an ok result and an empty list.
      EXPECT_TRUE(requests.ok() && requests->empty()) << requests.error().Text();
    } else {
      EXPECT_EQ(requests.error().Text(), c.error);
    }
    EXPECT_EQ(RunSync(client_.GetFeatureFlags(ctx_, "t0k")), c.flags);
  }
}

TEST_F(FriendsClientTest, WithoutTokenOrBaseURLNothingIsSent) {
  server_.Handle("*", TestReply{.body = R"(["friends"])"});
  for (const auto& [name, call] : Calls("")) {
    SCOPED_TRACE(name);
    // With an empty token the two Get lists succeed empty, so their error text is "", while every
    // write fails before sending.
    EXPECT_EQ(call().Text(), name.starts_with("Get") ? "" : "не авторизован");
  }
  EXPECT_EQ(RunSync(client_.GetFeatureFlags(ctx_, "")), Texts{});

  // A client with an empty base URL fails both lists and writes with "сервер не настроен" and
  // gives empty flags.
  FriendsClient nowhere("", {});
  EXPECT_EQ(RunSync(nowhere.GetFriends(ctx_, "t0k")).error().Text(), "сервер не настроен");
  EXPECT_EQ(RunSync(nowhere.RemoveFriend(ctx_, "t0k", "f1")).error().Text(), "сервер не настроен");
  EXPECT_EQ(RunSync(nowhere.GetFeatureFlags(ctx_, "t0k")), Texts{});
  // Neither the tokenless calls nor the client with no URL reached the server.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace torvik::api::http
