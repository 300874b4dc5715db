/*
 * Exercises the app's friends and feature-flag calls end to end. An App is started with the mock
 * backend for signing in, while its friends and flags services are replaced by one HTTP
 * FriendsClient aimed at a loopback TestHttpServer. Each test registers replies on the server,
 * signs in or stays signed out, runs the calls with RunSync, and checks both the requests the
 * server saw and the results. A FakeClock is given to the app and to the client, so time limits
 * are reached by advancing it rather than by waiting.
 */
#include "api/http/friends.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "base/task.h"
#include "core/app.h"
#include "core/app_bindings.h"
#include "net/testing/test_http_server.h"

namespace torvik::core {
namespace {

using net::testing::TestHttpServer;
using net::testing::TestReply;
using net::testing::TestRequest;
using Texts = std::vector<std::string>;

// The friends calls of an app signed in with the mock backend, whose friends and flags
// services go to a real HTTP server on loopback.
class FriendsTest : public ::testing::Test {
 protected:
  // `dev_url` is the environment's base URL; without it, the default address is used.
  std::unique_ptr<App> MakeApp(std::string dev_url, std::string default_url = "https://x") {
    AppEnvironment env;
    env.clock = &clock_;
    env.executor = io_.executor();
    // With config_path_ empty the path lambda fails, so the app has no settings file and
    // default_url is left to decide the address.
    env.config = std::make_shared<store::ConfigFile>(
        [this] {
          if (config_path_.empty()) {
            return Result<std::string>(Error::New("no settings in this test"));
          }
          return Result<std::string>(config_path_);
        },
        std::move(default_url));
    // The mock's accounts whatever the address, with the HTTP friends and flags at the
    // address: signing in needs no server, and the friends calls are what is under test.
    env.wire_services = [this](const std::string& base_url, LogFunc logf) {
      // An empty base URL gives the in-process mock's services; only friends and flags are then
      // replaced.
      WiredServices wired = WireServices("", std::move(logf), {});
      if (!base_url.empty()) {
        auto friends = std::make_shared<api::http::FriendsClient>(
            base_url, net::HttpClientOptions{.clock = &clock_});
        wired.services.friends = friends;
        // The same client serves both, so friends and flags requests share its connections, which
        // OneClientPerBaseURLKeepsItsConnections counts.
        wired.services.flags = friends;
      }
      return wired;
    };
    env.log_to_stderr = false;
    auto app = std::make_unique<App>(std::move(env), "", std::move(dev_url));
    RunSync(app->startup(Context::Background()));
    return app;
  }

  std::unique_ptr<App> SignedIn(std::string dev_url, std::string default_url = "https://x") {
    auto app = MakeApp(std::move(dev_url), std::move(default_url));
    auto login = RunSync(app->Login("alice", "pebble"));
    EXPECT_TRUE(login.ok());
    // On a failed sign-in token_ stays empty, so the header checks fail instead of reading an
    // absent token.
    token_ = login.ok() ? login->Token : "";
    return app;
  }

  // The error of each call that can fail, by name.
  static std::vector<std::pair<std::string, std::function<Error()>>> FailingCalls(App& app) {
    // GetFeatureFlags is left out: it never fails, so there is no error to compare.
    return {
        {"GetFriends", [&app] { return RunSync(app.GetFriends()).error(); }},
        {"GetFriendRequests", [&app] { return RunSync(app.GetFriendRequests()).error(); }},
        {"SendFriendRequest", [&app] { return RunSync(app.SendFriendRequest("bob")); }},
        {"AcceptFriendRequest", [&app] { return RunSync(app.AcceptFriendRequest("q1")); }},
        {"DeclineFriendRequest", [&app] { return RunSync(app.DeclineFriendRequest("q1")); }},
        {"RemoveFriend", [&app] { return RunSync(app.RemoveFriend("f1")); }},
    };
  }

  FakeClock clock_;
  IoThreads io_{1};
  TestHttpServer server_;
  std::string token_;
  std::string config_path_;  // "" : no settings file
};

TEST_F(FriendsTest, EachCallSendsOneRequestWithTokenAndJsonHeaders) {
  // "*" answers every path with an empty JSON array, which every list call accepts.
  server_.Handle("*", TestReply{.body = "[]"});
  auto app = SignedIn(server_.Origin());
  ASSERT_EQ(token_, "mock-token-iplj-wdgum-53841317-3299");
  // Counted after sign-in, so only lines the friends calls might add are compared at the end.
  const size_t log_lines = app->GetLogs().size();

  struct Case {
    std::string name;
    std::function<Error()> call;
    std::string method;
    std::string target;
    std::optional<std::string> content_type;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GetFeatureFlags",
       [&] {
         RunSync(app->GetFeatureFlags());
         return Error();
       },
       "GET", "/api/feature-flags", std::nullopt, ""},
      {"GetFriends", [&] { return RunSync(app->GetFriends()).error(); }, "GET", "/api/friends",
       std::nullopt, ""},
      {"GetFriendRequests", [&] { return RunSync(app->GetFriendRequests()).error(); }, "GET",
       "/api/friends/requests", std::nullopt, ""},
      {"SendFriendRequest", [&] { return RunSync(app->SendFriendRequest("Вася <3")); }, "POST",
       "/api/friends/request", "application/json", R"({"username":"Вася \u003c3"})"},
      // The id is one path segment whatever it holds.
      {"AcceptFriendRequest", [&] { return RunSync(app->AcceptFriendRequest("q/1?x#y%z ж")); },
       "POST", "/api/friends/q%2F1%3Fx%23y%25z%20%D0%B6/accept", std::nullopt, ""},
      {"DeclineFriendRequest", [&] { return RunSync(app->DeclineFriendRequest("id 7")); }, "DELETE",
       "/api/friends/id%207", std::nullopt, ""},
      {"RemoveFriend", [&] { return RunSync(app->RemoveFriend("id 7")); }, "DELETE",
       "/api/friends/id%207", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting before each call shows that it made exactly one request, whatever earlier cases
    // left on the server.
    const size_t before = server_.RequestCount();
    Error err = c.call();
    EXPECT_FALSE(err) << err.Text();
    ASSERT_EQ(server_.RequestCount(), before + 1);
    const TestRequest req = server_.Requests().back();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.Header("Authorization"), "Bearer " + token_);
    EXPECT_EQ(req.Header("Accept"), "application/json");
    // HeaderValue yields an optional, so a missing Content-Type (nullopt) is told apart from an
    // empty one.
    EXPECT_EQ(net::HeaderValue(req.headers, "Content-Type"), c.content_type);
    EXPECT_EQ(req.body, c.body);
  }
  EXPECT_EQ(app->GetLogs().size(), log_lines);  // the friends calls log nothing
}

TEST_F(FriendsTest, ListsAreDecodedLikeEveryServiceReply) {
  // Keys match whatever their case ("ID", "IS_GUEST", "From_Name"), unknown keys such as "extra"
  // are skipped, a null name reads as empty, and a null element becomes a blank record.
  server_.Handle("/api/friends", TestReply{.body = R"([
      {"ID": "f1", "Name": "carol", "IS_GUEST": true, "online": true, "extra": [1]},
      {"id": "f2", "name": null},
      null])"});
  server_.Handle("/api/friends/requests",
                 TestReply{.body = R"([{"id":"q1","from_id":"u2","From_Name":"dave",
                                        "created_at":"2026-05-21T10:00:00Z"}])"});
  auto app = SignedIn(server_.Origin());

  auto friends = RunSync(app->GetFriends());
  ASSERT_TRUE(friends.ok()) << friends.error().Text();
  // Three entries, because the null element is kept as a record, not dropped.
  ASSERT_EQ(friends->size(), 3u);
  EXPECT_EQ((*friends)[0].ID, "f1");
  EXPECT_EQ((*friends)[0].Name, "carol");
  EXPECT_TRUE((*friends)[0].IsGuest);
  EXPECT_TRUE((*friends)[0].Online);
  EXPECT_EQ((*friends)[1].ID, "f2");
  EXPECT_EQ((*friends)[1].Name, "");
  EXPECT_EQ((*friends)[2].ID, "");

  auto requests = RunSync(app->GetFriendRequests());
  ASSERT_TRUE(requests.ok()) << requests.error().Text();
  ASSERT_EQ(requests->size(), 1u);
  EXPECT_EQ((*requests)[0].ID, "q1");
  EXPECT_EQ((*requests)[0].FromID, "u2");
  EXPECT_EQ((*requests)[0].FromName, "dave");
  EXPECT_EQ((*requests)[0].CreatedAt, "2026-05-21T10:00:00Z");
}

TEST_F(FriendsTest, ListBodiesThatAreNotArraysOfRecordsFail) {
  std::string body;
  server_.Handle("/api/friends", [&body](const TestRequest&) { return TestReply{.body = body}; });
  auto app = SignedIn(server_.Origin());

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", ""},
      {R"({"id":"f1"})", "json: cannot unmarshal object into an array"},
      {R"(["f1"])", "json: cannot unmarshal string into an object"},
      {R"([{"online":"yes"}])",
       R"(json: cannot unmarshal string into field "online" of type bool)"},
      {"[] []", "json: extra data"},
      {"", "json: incomplete JSON"},
  };
  for (const auto& [reply, error] : cases) {
    SCOPED_TRACE(reply);
    body = reply;
    auto friends = RunSync(app->GetFriends());
    // An empty expected error marks the one success case: a null body decodes to an empty list.
    if (error.empty()) {
      ASSERT_TRUE(friends.ok()) << friends.error().Text();
      EXPECT_TRUE(friends->empty());
    } else {
      EXPECT_EQ(friends.error().Text(), error);
    }
  }
}

TEST_F(FriendsTest, AStatusOutside2xxFailsWithThatStatus) {
  int status = 0;
  server_.Handle("*", [&status](const TestRequest&) {
    // A 204 reply has no body: one would be read as the start of the next reply on the
    // connection, which the calls share.
    return TestReply{.status = status, .body = status == 204 ? "" : R"({"message":"nope"})"};
  });
  auto app = SignedIn(server_.Origin());

  // 302 carries no Location header here, and like 500 and 401 it is expected to fail with its own
  // status.
  for (int code : {500, 401, 302}) {
    status = code;
    for (const auto& [name, call] : FailingCalls(*app)) {
      SCOPED_TRACE(name + " " + std::to_string(code));
      EXPECT_EQ(call().Text(), Format("сервер вернул %d", code));
    }
  }
  // Writes take any 2xx as success.
  status = 204;
  Error sent = RunSync(app->SendFriendRequest("bob"));
  EXPECT_FALSE(sent) << sent.Text();
  Error declined = RunSync(app->DeclineFriendRequest("q1"));
  EXPECT_FALSE(declined) << declined.Text();
  status = 201;
  EXPECT_FALSE(RunSync(app->AcceptFriendRequest("q1")));
}

TEST_F(FriendsTest, SignedOutTheListsAreEmptyAndWritesFailWithoutARequest) {
  server_.Handle("*", TestReply{.body = R"(["friends"])"});
  auto app = MakeApp(server_.Origin());
  // MakeApp does not sign in, so the token is empty from the start.
  ASSERT_EQ(app->authToken(), "");

  auto friends = RunSync(app->GetFriends());
  ASSERT_TRUE(friends.ok());
  EXPECT_TRUE(friends->empty());
  auto requests = RunSync(app->GetFriendRequests());
  ASSERT_TRUE(requests.ok());
  EXPECT_TRUE(requests->empty());
  EXPECT_EQ(RunSync(app->GetFeatureFlags()), Texts{});
  for (const auto& [name, call] : FailingCalls(*app)) {
    // Signed out, the reads succeed with empty lists, so only the writes are checked for the
    // error.
    if (name.starts_with("Get")) continue;
    SCOPED_TRACE(name);
    EXPECT_EQ(call().Text(), "не авторизован");
  }
  // The server saw nothing at all: every signed-out call ends before a request is sent.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(FriendsTest, WithoutABaseURLTheDemoBackendServesThem) {
  // No environment address, no stored one and no default: the base URL is empty, which is
  // the in-process mock's.
  auto app = SignedIn("", "");
  ASSERT_EQ(app->apiBaseURL(), "");
  ASSERT_NE(app->authToken(), "");

  auto friends = RunSync(app->GetFriends());
  ASSERT_TRUE(friends.ok()) << friends.error().Text();
  ASSERT_EQ(friends->size(), 1u);
  EXPECT_EQ((*friends)[0].Name, "bob");
  auto requests = RunSync(app->GetFriendRequests());
  ASSERT_TRUE(requests.ok()) << requests.error().Text();
  ASSERT_EQ(requests->size(), 1u);
  // Accepting the mock's one request adds its sender, taking the friends list from one entry to
  // two.
  EXPECT_FALSE(RunSync(app->AcceptFriendRequest((*requests)[0].ID)));
  EXPECT_EQ(RunSync(app->GetFriends())->size(), 2u);
  EXPECT_EQ(RunSync(app->RemoveFriend("nobody")).Text(), "friend nobody not found");
  EXPECT_EQ(RunSync(app->GetFeatureFlags()), Texts{"friends"});
  // The loopback server was never asked; the mock answered everything.
  EXPECT_EQ(server_.RequestCount(), 0u);

  // Signed out, the mock is not asked either.
  RunSync(app->Logout());
  EXPECT_TRUE(RunSync(app->GetFriends())->empty());
  EXPECT_EQ(RunSync(app->SendFriendRequest("bob")).Text(), "не авторизован");
  EXPECT_EQ(RunSync(app->GetFeatureFlags()), Texts{});
}

TEST_F(FriendsTest, TransportFailuresAreReturnedUnchanged) {
  // The server is stopped after its origin is taken, so connecting to that port is refused.
  TestHttpServer gone;
  const std::string origin = gone.Origin();
  gone.Stop();
  auto app = SignedIn(origin);

  for (const auto& [name, call] : FailingCalls(*app)) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call().Text(), Format("dial tcp 127.0.0.1:%d: Connection refused", gone.port()));
  }
  // The flags call hides the same failure as an empty list.
  EXPECT_EQ(RunSync(app->GetFeatureFlags()), Texts{});
}

TEST_F(FriendsTest, AReplySlowerThanFiveSecondsEndsTheCall) {
  // The reply is held back an hour, far past the limit, so only the limit can end the call.
  server_.Handle("*", TestReply{.body = "[]", .delay = std::chrono::hours(1)});
  auto app = SignedIn(server_.Origin());

  // The call runs on another thread, because this thread must advance the fake clock while the
  // call waits.
  auto friends = std::async(std::launch::async, [&] { return RunSync(app->GetFriends()); });
  EXPECT_TRUE(server_.WaitForRequests(1));  // the limit runs from before the request
  // Five seconds of fake time are exactly the limit, and the test expects the call to end with the
  // timeout error.
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_EQ(friends.get().error().Text(), "timeout: no complete reply within 5s");

  auto flags = std::async(std::launch::async, [&] { return RunSync(app->GetFeatureFlags()); });
  EXPECT_TRUE(server_.WaitForRequests(2));  // the limit runs from before the request
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_EQ(flags.get(), Texts{});
}

TEST_F(FriendsTest, RedirectsAreFollowedAsByAnyClient) {
  // A deletion answered with 303 goes on as a GET, which the service client would refuse.
  server_.Handle("/api/friends/q1",
                 TestReply{.status = 303, .headers = {{"Location", "/api/friends/q1/gone"}}});
  server_.Handle("/api/friends/q1/gone", TestReply{.status = 200});
  auto app = SignedIn(server_.Origin());

  // Success here comes from the 200 at the redirect's target.
  EXPECT_FALSE(RunSync(app->DeclineFriendRequest("q1")));
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The 303 turns the DELETE into a GET, and the bearer header still goes along to the new path.
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer " + token_);
}

TEST_F(FriendsTest, FeatureFlagsCountOnlyAListInA200Reply) {
  TestReply reply;
  server_.Handle("/api/feature-flags", [&reply](const TestRequest&) { return reply; });
  auto app = SignedIn(server_.Origin());

  struct Case {
    TestReply reply;
    Texts flags;
  };
  // The cases expect flags only from a 200 whose first JSON value is an array of strings or nulls,
  // with a null read as an empty string. A 201 with a list, a non-string element, an object, a
  // dropped connection or unreadable text each give an empty list.
  const std::vector<Case> cases = {
      {{.body = R"(["friends","activity"])"}, {"friends", "activity"}},
      {{.body = R"(["settings", null] trailing)"}, {"settings", ""}},  // the first value only
      {{.body = "null"}, {}},
      {{.body = "[]"}, {}},
      {{.body = R"({"friends":true})"}, {}},
      {{.body = R"(["friends", 1])"}, {}},
      {{.body = "not json"}, {}},
      {{.body = ""}, {}},
      {{.status = 201, .body = R"(["friends"])"}, {}},
      {{.status = 204}, {}},
      {{.status = 500, .body = R"(["friends"])"}, {}},
      {{.drop = true}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.body + " " + std::to_string(c.reply.status));
    reply = c.reply;
    EXPECT_EQ(RunSync(app->GetFeatureFlags()), c.flags);
  }
}

TEST_F(FriendsTest, TheBridgeCarriesListsAndFailuresAsTheInterfaceExpects) {
  server_.Handle(
      "/api/friends",
      TestReply{.body = R"([{"id":"f1","name":"carol","is_guest":false,"online":true}])"});
  server_.Handle("/api/feature-flags", TestReply{.status = 500});
  auto app = SignedIn(server_.Origin());
  // The bridge is the interface's way in: results come back as JSON text and failures as errors.
  Bridge bridge = MakeBridge(*app);
  BindApp(bridge, *app);
  auto call = [&](std::string method, boost::json::array args = {}) {
    return RunSync(bridge.Call(Context::Background(), std::move(method), std::move(args)));
  };

  EXPECT_EQ(*call("GetFriends"), R"([{"id":"f1","name":"carol","is_guest":false,"online":true}])");
  EXPECT_EQ(*call("GetFeatureFlags"), "[]");  // never null
  // No handler is registered for the requests path, so the test expects a 404 from the server.
  EXPECT_EQ(call("GetFriendRequests").error().Text(), "сервер вернул 404");
  EXPECT_EQ(call("RemoveFriend", {"f1"}).error().Text(), "сервер вернул 404");

  RunSync(app->Logout());
  // After logout a list call answers an empty JSON array, not an error.
  EXPECT_EQ(*call("GetFriendRequests"), "[]");
  EXPECT_EQ(call("SendFriendRequest", {"bob"}).error().Text(), "не авторизован");
}

// The interface polls the friends every few seconds: the calls share one client, and so its
// connections, until the base URL changes.
TEST_F(FriendsTest, OneClientPerBaseURLKeepsItsConnections) {
  server_.Handle("*", TestReply{.body = "[]"});
  TestHttpServer other;
  other.Handle("*", TestReply{.body = "[]"});
  // No environment address: the stored one decides, and SaveConfig changes it.
  const auto dir =
      std::filesystem::temp_directory_path() / ("friends_test_" + std::to_string(::getpid()));
  // The settings file goes in a directory named by the process id, so separate runs do not share
  // it.
  config_path_ = (dir / "config.json").string();
  // No environment address here, so server_'s origin, given as the default, is the base URL until
  // SaveConfig stores another.
  auto app = SignedIn("", server_.Origin());

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(RunSync(app->GetFriends()).ok());
  EXPECT_TRUE(RunSync(app->GetFeatureFlags()).empty());
  // Three friends calls plus one flags call make 4 requests, all over a single connection because
  // one client serves both.
  EXPECT_EQ(server_.RequestCount(), 4u);
  EXPECT_EQ(server_.Connections(), 1);

  // SaveConfig returns no error on success and makes other's origin the base URL for the next
  // calls.
  ASSERT_FALSE(app->SaveConfig(other.Origin()));
  ASSERT_TRUE(RunSync(app->GetFriends()).ok());
  ASSERT_TRUE(RunSync(app->GetFriends()).ok());
  // Still 4: after the change no request reaches the first server.
  EXPECT_EQ(server_.RequestCount(), 4u);
  EXPECT_EQ(other.RequestCount(), 2u);
  // Two calls over one new connection: the new client is kept and reused as well.
  EXPECT_EQ(other.Connections(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace torvik::core
