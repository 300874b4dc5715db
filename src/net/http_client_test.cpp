#include "net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/task.h"
#include "net/testing/test_ca.h"
#include "net/testing/test_http_server.h"
#include "net/testing/test_proxy.h"

namespace torvik::net {
namespace {

using net::testing::TestCa;
using net::testing::TestHttpServer;
using net::testing::TestProxy;
using net::testing::TestReply;
using net::testing::TestRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Optional;

// A client that never goes through a proxy, whatever the environment says.
HttpClientOptions Direct(HttpClientOptions options = {}) {
  options.proxy = nullptr;
  return options;
}

Result<HttpResponse> Call(HttpClient& client, HttpRequest req,
                          Context ctx = Context::Background()) {
  return RunSync(client.Do(std::move(ctx), std::move(req)));
}

HttpRequest Get(std::string url) { return HttpRequest{.method = "GET", .url = std::move(url)}; }

// Starts a call on `io` and hands back its result as a future. `io` must outlive the
// client: the client's thread finishes handing back a result after the caller resumed.
std::future<Result<HttpResponse>> Start(IoThreads& io, HttpClient& client, Context ctx,
                                        HttpRequest req) {
  auto promise = std::make_shared<std::promise<Result<HttpResponse>>>();
  auto future = promise->get_future();
  SpawnThen<Result<HttpResponse>>(
      io.executor(), client.Do(std::move(ctx), std::move(req)),
      [promise](Result<HttpResponse> result) { promise->set_value(std::move(result)); });
  return future;
}

std::string Binary(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  return bytes;
}

TEST(HttpClientTest, RoundTripKeepsExactBytes) {
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    TestReply reply;
    std::optional<std::string> sent_length;  // Content-Length the server saw
  };
  const std::vector<Case> cases = {
      {"GET", "/get?x=1&y=%20", "", {.status = 200, .body = "plain"}, std::nullopt},
      {"POST", "/post", Binary(100'000), {.status = 201, .body = Binary(70'000)}, "100000"},
      {"POST",
       "/chunked",
       std::string("a\r\nb\0c", 6),
       {.body = Binary(50'000), .chunked = true},
       "6"},
      {"PUT", "/empty", "", {.status = 204}, "0"},
      {"HEAD", "/head", "", {.body = "not sent"}, std::nullopt},
  };
  TestHttpServer server;
  HttpClient client(Direct());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    TestReply reply = c.reply;
    reply.headers.push_back({"X-Reply", "yes"});
    server.Handle(std::string(c.path.substr(0, c.path.find('?'))), reply);
    size_t before = server.RequestCount();

    auto response = Call(
        client, {.method = c.method,
                 .url = server.Url(c.path),
                 .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                 .body = c.body});

    ASSERT_TRUE(response.ok()) << response.error().Text();
    EXPECT_EQ(response->status, c.reply.status);
    EXPECT_EQ(response->body, c.method == "HEAD" ? "" : c.reply.body);
    EXPECT_THAT(HeaderValue(response->headers, "x-reply"), Optional(std::string("yes")));
    EXPECT_EQ(response->url, server.Url(c.path));
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const TestRequest& seen = requests.back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, c.path);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.Header("Host"), Format("127.0.0.1:%d", server.port()));
    EXPECT_EQ(seen.Header("Content-Type"), "application/json");
    EXPECT_EQ(seen.Header("User-Agent"), "torvik.lan/" TORVIK_VERSION);
    EXPECT_EQ(HeaderValue(seen.headers, "Content-Length"), c.sent_length);
  }
  // Every exchange ended cleanly, so all went over the one connection.
  EXPECT_EQ(server.Connections(), 1);
}

TEST(HttpClientTest, ReusesKeptAliveConnections) {
  struct Case {
    bool server_closes;
    int connections;
    size_t idle;
  };
  for (const Case c : {Case{false, 1, 1}, Case{true, 2, 0}}) {
    SCOPED_TRACE(c.server_closes);
    TestHttpServer server;
    server.Handle("/", TestReply{.body = "hi", .close = c.server_closes});
    HttpClient client(Direct());
    ASSERT_TRUE(Call(client, Get(server.Url("/"))).ok());
    ASSERT_TRUE(Call(client, Get(server.Url("/"))).ok());
    EXPECT_EQ(server.Connections(), c.connections);
    EXPECT_EQ(client.IdleConnections(), c.idle);
  }
}

TEST(HttpClientTest, RetriesIdempotentRequestOnceWhenReusedConnectionDies) {
  struct Case {
    std::string method;
    bool succeeds;
  };
  for (const auto& c : {Case{"GET", true}, Case{"PUT", true}, Case{"POST", false}}) {
    SCOPED_TRACE(c.method);
    TestHttpServer server;
    server.Handle("/warm", TestReply{.body = "warm"});
    // The first request on /flaky finds its (reused) connection dropped without a reply.
    auto calls = std::make_shared<std::atomic<int>>(0);
    server.Handle("/flaky", [calls](const TestRequest&) {
      return ++*calls == 1 ? TestReply{.drop = true} : TestReply{.body = "fresh"};
    });
    HttpClient client(Direct());
    ASSERT_TRUE(Call(client, Get(server.Url("/warm"))).ok());

    auto response = Call(client, {.method = c.method, .url = server.Url("/flaky"), .body = "x"});

    if (c.succeeds) {
      ASSERT_TRUE(response.ok()) << response.error().Text();
      EXPECT_EQ(response->body, "fresh");
      EXPECT_EQ(server.Connections(), 2);
      EXPECT_EQ(server.Requests().back().body, "x");
    } else {
      ASSERT_FALSE(response.ok());
      EXPECT_THAT(response.error().Text(), HasSubstr("read response: "));
      EXPECT_EQ(*calls, 1);
    }
  }
}

TEST(HttpClientTest, RedirectRewritesMethodLikeBrowsers) {
  struct Case {
    int status;
    std::string method;  // expected at the target
    std::string body;
    std::string content_type;
  };
  const std::vector<Case> cases = {
      {301, "GET", "", ""},
      {302, "GET", "", ""},
      {303, "GET", "", ""},
      {307, "POST", "{\"a\":1}", "application/json"},
      {308, "POST", "{\"a\":1}", "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TestHttpServer server;
    server.Handle("/from", TestReply{.status = c.status,
                                     .headers = {{"Location", server.Url("/to")}},
                                     .body = "moved"});
    server.Handle("/to", TestReply{.body = "arrived"});
    HttpClient client(Direct());

    auto response = Call(
        client, {.method = "POST",
                 .url = server.Url("/from"),
                 .headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
                 .body = "{\"a\":1}"});

    ASSERT_TRUE(response.ok()) << response.error().Text();
    EXPECT_EQ(response->body, "arrived");
    EXPECT_EQ(response->url, server.Url("/to"));
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, c.method);
    EXPECT_EQ(requests[1].body, c.body);
    EXPECT_EQ(requests[1].Header("Content-Type"), c.content_type);
    EXPECT_EQ(requests[1].Header("Authorization"), "Bearer t");  // same host
    // The redirect's body was read, so its connection served the second request.
    EXPECT_EQ(server.Connections(), 1);
  }
}

TEST(HttpClientTest, RedirectResolvesLocationAgainstCurrentUrl) {
  struct Case {
    std::string from;
    std::string location;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"/a/b", "/c?q=1", "/c?q=1"},
      {"/dir/page", "next", "/dir/next"},
      {"/x/y/z", "../up#frag", "/x/up"},
      {"/p?old=1", "?new=2", "/p?new=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    TestHttpServer server;
    server.Handle("*", [&](const TestRequest& r) {
      if (r.target == c.from) {
        return TestReply{.status = 302, .headers = {{"Location", c.location}}};
      }
      return TestReply{.body = r.target};
    });
    HttpClient client(Direct());
    auto response = Call(client, Get(server.Url(c.from)));
    ASSERT_TRUE(response.ok()) << response.error().Text();
    EXPECT_EQ(response->body, c.target);
  }
}

TEST(HttpClientTest, RedirectToOtherHostDropsCredentials) {
  TestHttpServer origin;
  TestHttpServer other;
  other.Handle("/", TestReply{.body = "other"});
  // "localhost" is another host name than "127.0.0.1", though the same machine.
  origin.Handle("/",
                TestReply{.status = 307,
                          .headers = {{"Location", Format("http://localhost:%d/", other.port())}}});
  HttpClient client(Direct());
  auto response = Call(
      client, {.method = "GET",
               .url = origin.Url("/"),
               .headers = {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-Keep", "1"}}});
  ASSERT_TRUE(response.ok()) << response.error().Text();
  ASSERT_EQ(other.RequestCount(), 1u);
  auto seen = other.Requests()[0];
  EXPECT_EQ(seen.Header("Authorization"), "");
  EXPECT_EQ(seen.Header("Cookie"), "");
  EXPECT_EQ(seen.Header("X-Keep"), "1");
  EXPECT_EQ(seen.Header("Host"), Format("localhost:%d", other.port()));
}

// A server whose every path /rN redirects to /r(N+1).
void ServeEndlessRedirects(TestHttpServer& server) {
  server.Handle("*", [](const TestRequest& r) {
    int n = std::stoi(r.Path().substr(2));
    return TestReply{.status = 302, .headers = {{"Location", Format("/r%d", n + 1)}}};
  });
}

TEST(HttpClientTest, RedirectHookSeesPreviousRequestsAndCanRefuse) {
  TestHttpServer server;
  ServeEndlessRedirects(server);
  struct Seen {
    std::string next;
    std::vector<std::string> previous;
  };
  std::vector<Seen> seen;  // the hook runs on the client's thread; read after the call
  HttpClient client(Direct(
      {.check_redirect = [&](const HttpRequest& next, const std::vector<HttpRequest>& previous) {
        Seen s{next.url, {}};
        for (const auto& r : previous) s.previous.push_back(r.url);
        seen.push_back(s);
        if (previous.size() >= 10) return Errorf("refused after %d", previous.size());
        return Error();
      }}));

  auto response = Call(client, Get(server.Url("/r0")));

  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().Text(), "redirect: refused after 10");
  EXPECT_EQ(server.RequestCount(), 10u);  // the eleventh was refused
  ASSERT_EQ(seen.size(), 10u);
  for (size_t k = 0; k < seen.size(); ++k) {
    EXPECT_EQ(seen[k].next, server.Url(Format("/r%d", k + 1)));
    ASSERT_EQ(seen[k].previous.size(), k + 1);
    for (size_t i = 0; i <= k; ++i) EXPECT_EQ(seen[k].previous[i], server.Url(Format("/r%d", i)));
  }
}

TEST(HttpClientTest, RedirectPolicyOutcomes) {
  const Error refusal = Error::New("сервер перенаправил запрос");
  struct Case {
    std::string name;
    RedirectPolicy policy;
    std::string error;  // "" when the call succeeds
    int status = 0;
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"default stops after ten", nullptr, "redirect: stopped after 10 redirects", 0, 10},
      {"refusal keeps its cause", [&](auto&, auto&) { return refusal; },
       "redirect: сервер перенаправил запрос", 0, 1},
      {"use last response", [](auto&, auto&) { return UseLastResponse(); }, "", 302, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    ServeEndlessRedirects(server);
    HttpClient client(Direct({.check_redirect = c.policy}));
    auto response = Call(client, Get(server.Url("/r0")));
    EXPECT_EQ(server.RequestCount(), c.requests);
    if (!c.error.empty()) {
      ASSERT_FALSE(response.ok());
      EXPECT_EQ(response.error().Text(), c.error);
      if (c.name == "refusal keeps its cause") {
        EXPECT_TRUE(response.error().Is(refusal));
      }
    } else {
      ASSERT_TRUE(response.ok()) << response.error().Text();
      EXPECT_EQ(response->status, c.status);
      EXPECT_THAT(HeaderValue(response->headers, "Location"), Optional(std::string("/r1")));
    }
  }
}

TEST(HttpClientTest, RedirectWithoutLocationIsTheResponse) {
  TestHttpServer server;
  server.Handle("/", TestReply{.status = 302, .body = "nowhere"});
  HttpClient client(Direct());
  auto response = Call(client, Get(server.Url("/")));
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->body, "nowhere");
}

TEST(HttpClientTest, TimeLimitCoversWaitingForTheReply) {
  FakeClock clock;
  IoThreads io(1);
  TestHttpServer server;
  server.Handle("/slow", TestReply{.delay = std::chrono::hours(1)});
  HttpClient client(Direct({.timeout = std::chrono::seconds(10), .clock = &clock}));

  auto future = Start(io, client, Context::Background(), Get(server.Url("/slow")));
  ASSERT_TRUE(server.WaitForRequests(1));
  clock.Advance(std::chrono::seconds(9));
  // The FakeClock fires due timers inside Advance: the limit's is still waiting.
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(clock.PendingTimers(), 0u);

  auto response = future.get();
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().Text(), "timeout: no complete reply within 10s");
  EXPECT_TRUE(response.error().Is(Timeout()));
}

TEST(HttpClientTest, TimeLimitCoversReadingTheBody) {
  FakeClock clock;
  IoThreads io(1);
  TestHttpServer server;
  // Half of the promised body comes (more than the client's 16 KiB read buffer, so that the
  // writer sees a piece of it), the rest never does.
  server.Handle("/stall", TestReply{.headers = {{"Content-Length", "40000"}},
                                    .body = std::string(20000, 'x')});
  HttpClient client(Direct({.timeout = std::chrono::milliseconds(200), .clock = &clock}));

  std::promise<void> body_started;
  BodyWriter writer = [&body_started, first = true](const HttpResponse&, std::string_view) mutable {
    if (first) body_started.set_value();
    first = false;
    return Error();
  };
  auto done = std::make_shared<std::promise<Result<HttpResponse>>>();
  auto future = done->get_future();
  SpawnThen<Result<HttpResponse>>(
      io.executor(), client.Do(Context::Background(), Get(server.Url("/stall")), writer),
      [done](Result<HttpResponse> result) { done->set_value(std::move(result)); });
  body_started.get_future().get();
  clock.Advance(std::chrono::milliseconds(200));

  auto response = future.get();
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().Text(), "timeout: no complete reply within 200ms");
  EXPECT_TRUE(response.error().Is(Timeout()));
}

TEST(HttpClientTest, EndingTheContextEndsThePendingCallAtOnce) {
  struct Case {
    std::string name;
    Error want;
  };
  for (const auto& c : {Case{"cancel", Canceled()}, Case{"caller deadline", DeadlineExceeded()}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    IoThreads io(1);
    TestHttpServer server;
    server.Handle("/hang", TestReply{.delay = std::chrono::hours(1)});
    // The client's own limit is far off: the caller's context ends the call.
    HttpClient client(Direct({.timeout = std::chrono::hours(1), .clock = &clock}));
    auto [ctx, cancel] = c.want == Canceled() ? Context::WithCancel(Context::Background())
                                              : Context::WithTimeout(Context::Background(), clock,
                                                                     std::chrono::seconds(5));
    auto future = Start(io, client, ctx, Get(server.Url("/hang")));
    ASSERT_TRUE(server.WaitForRequests(1));

    // The server holds its reply for an hour and the client's limit is on the FakeClock:
    // only the context can end the call.
    if (c.want == Canceled()) {
      cancel();
    } else {
      clock.Advance(std::chrono::seconds(5));
    }
    auto response = future.get();
    ASSERT_FALSE(response.ok());
    EXPECT_TRUE(response.error().Is(c.want)) << response.error().Text();
    EXPECT_EQ(client.IdleConnections(), 0u);
  }
}

TEST(HttpClientTest, EndedContextSendsNothing) {
  TestHttpServer server;
  HttpClient client(Direct());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto response = Call(client, Get(server.Url("/")), ctx);
  ASSERT_FALSE(response.ok());
  EXPECT_TRUE(response.error().Is(Canceled()));
  EXPECT_EQ(server.Connections(), 0);
}

TEST(HttpClientTest, TlsVerifiesTheServer) {
  TestCa ca;
  TestCa stranger("stranger CA");
  struct Case {
    std::string name;
    net::testing::TestCert cert;
    std::string host;
    std::string error;  // "" when the call succeeds
  };
  const std::vector<Case> cases = {
      {"trusted, by address", ca.Issue(), "127.0.0.1", ""},
      {"trusted, by name", ca.Issue({"localhost"}, {}), "localhost", ""},
      {"untrusted CA", stranger.Issue(), "127.0.0.1", "tls handshake: certificate verify failed: "},
      {"other name", ca.Issue({"elsewhere.test"}, {}), "localhost",
       "tls handshake: certificate verify failed: hostname mismatch"},
      {"other address", ca.Issue({}, {"10.1.2.3"}), "127.0.0.1",
       "tls handshake: certificate verify failed: IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server(c.cert);
    server.Handle("/", TestReply{.body = "secret"});
    HttpClient client(Direct({.extra_ca_pem = ca.cert_pem()}));
    std::string url = Format("https://%s:%d/", c.host, server.port());

    auto first = Call(client, Get(url));
    if (!c.error.empty()) {
      ASSERT_FALSE(first.ok());
      EXPECT_THAT(first.error().Text(), HasSubstr(c.error));
      EXPECT_EQ(server.RequestCount(), 0u);
      continue;
    }
    ASSERT_TRUE(first.ok()) << first.error().Text();
    EXPECT_EQ(first->body, "secret");
    ASSERT_TRUE(Call(client, Get(url)).ok());
    EXPECT_EQ(server.Connections(), 1);
  }
}

TEST(HttpClientTest, BodyLimit) {
  struct Case {
    size_t size;
    bool chunked;
    bool ok;
  };
  TestHttpServer server;
  HttpClient client(Direct({.max_body_bytes = 1000}));
  for (const auto& c : {Case{1000, false, true}, Case{1000, true, true}, Case{1001, false, false},
                        Case{1001, true, false}}) {
    SCOPED_TRACE(Format("%d chunked=%v", c.size, c.chunked));
    server.Handle("/", TestReply{.body = std::string(c.size, 'b'), .chunked = c.chunked});
    auto response = Call(client, Get(server.Url("/")));
    if (c.ok) {
      ASSERT_TRUE(response.ok()) << response.error().Text();
      EXPECT_EQ(response->body.size(), c.size);
    } else {
      ASSERT_FALSE(response.ok());
      EXPECT_EQ(response.error().Text(), "response body exceeds 1000 bytes");
    }
  }
}

TEST(HttpClientTest, BodyWriterReceivesTheBodyInPieces) {
  TestHttpServer server;
  const std::string body = Binary(200'000);
  server.Handle("/file", TestReply{.body = body});
  HttpClient client(Direct());

  std::string received;
  int status = 0;
  auto response = RunSync(client.Do(Context::Background(), Get(server.Url("/file")),
                                    [&](const HttpResponse& head, std::string_view chunk) {
                                      status = head.status;
                                      received.append(chunk);
                                      return Error();
                                    }));
  ASSERT_TRUE(response.ok()) << response.error().Text();
  EXPECT_EQ(received, body);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(response->body, "");

  const Error full = Error::New("disk full");
  auto failed = RunSync(client.Do(Context::Background(), Get(server.Url("/file")),
                                  [&](const HttpResponse&, std::string_view) { return full; }));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), full);
}

TEST(HttpClientTest, ConcurrentCallsOnOneClient) {
  IoThreads io(2);
  TestHttpServer server;
  server.Handle("*", [](const TestRequest& r) {
    return TestReply{.body = r.target, .delay = std::chrono::milliseconds(20)};
  });
  HttpClient client(Direct());
  std::vector<std::future<Result<HttpResponse>>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(Start(io, client, Context::Background(), Get(server.Url(Format("/%d", i)))));
  }
  for (int i = 0; i < 8; ++i) {
    auto response = calls[i].get();
    ASSERT_TRUE(response.ok()) << response.error().Text();
    EXPECT_EQ(response->body, Format("/%d", i));
  }
  EXPECT_LE(client.IdleConnections(), 4u);
}

TEST(HttpClientTest, CallOutlivesItsClient) {
  IoThreads io(1);
  TestHttpServer server;
  server.Handle("/hang", TestReply{.delay = std::chrono::hours(1)});
  auto client = std::make_unique<HttpClient>(Direct());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto future = Start(io, *client, ctx, Get(server.Url("/hang")));
  ASSERT_TRUE(server.WaitForRequests(1));
  client.reset();
  cancel();
  EXPECT_TRUE(future.get().error().Is(Canceled()));
}

TEST(HttpClientTest, RunsOnAGivenExecutor) {
  IoThreads io(2);
  TestHttpServer server;
  server.Handle("/a", TestReply{.body = "a"});
  HttpClient client(Direct({.executor = io.executor()}));
  for (int i = 0; i < 3; ++i) {
    auto response = Start(io, client, Context::Background(), Get(server.Url("/a"))).get();
    ASSERT_TRUE(response.ok()) << response.error().Text();
    EXPECT_EQ(response->body, "a");
  }
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(client.IdleConnections(), 1u);
}

TEST(HttpClientTest, StoppingAnExecutorsClientEndsItsCallsAndRefusesNewOnes) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "stopped");
    IoThreads io(1);
    TestHttpServer server;
    server.Handle("/hang", TestReply{.delay = std::chrono::hours(1)});
    auto client = std::make_unique<HttpClient>(Direct({.executor = io.executor()}));
    auto first = Start(io, *client, Context::Background(), Get(server.Url("/hang")));
    auto second = Start(io, *client, Context::Background(), Get(server.Url("/hang")));
    ASSERT_TRUE(server.WaitForRequests(2));

    // Returns once both calls have finished, so that the results are there already.
    if (destroy) {
      client.reset();
    } else {
      client->Stop();
    }
    for (auto* future : {&first, &second}) {
      auto response = future->get();
      ASSERT_FALSE(response.ok());
      EXPECT_TRUE(response.error().Is(Canceled())) << response.error().Text();
    }
    if (!destroy) {
      auto late = Start(io, *client, Context::Background(), Get(server.Url("/hang"))).get();
      EXPECT_TRUE(late.error().Is(Canceled())) << late.error().Text();
      EXPECT_EQ(server.Connections(), 2);
      EXPECT_EQ(client->IdleConnections(), 0u);
    }
  }
}

// A password in the proxy's URL or in the request's URL reaches no error text.
TEST(HttpClientTest, CredentialsStayOutOfErrors) {
  TestHttpServer refusing;  // answers CONNECT with 407
  refusing.Handle("*", TestReply{.status = 407});
  TestHttpServer server;
  server.Handle("/bad-location",
                TestReply{.status = 302, .headers = {{"Location", "http://user:secret@a b/"}}});
  struct Case {
    std::string name, url, proxy_url, want;  // want: the start of the error text
  } cases[] = {
      {"refusing proxy", "https://127.0.0.1:9/",
       Format("http://user:secret@127.0.0.1:%d", refusing.port()),
       "proxy CONNECT 127.0.0.1:9: status 407"},
      {"proxy URL that does not parse", "https://127.0.0.1:9/", "http://user:secret@bad host:1",
       R"(proxy: parse url "http://bad host:1": )"},
      {"proxy URL with port 0", "https://127.0.0.1:9/", "http://user:secret@127.0.0.1:0",
       R"(proxy: parse url "http://127.0.0.1:0": invalid port)"},
      {"request URL that does not parse", "http://user:secret@bad host/", "",
       R"(parse url "http://bad host/": )"},
      {"request URL without host", "http://user:secret@/x", "", R"(parse url "http:///x": )"},
      {"Location that does not parse", server.Url("/bad-location"), "",
       R"(redirect: bad Location "http://a b/": )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client({.proxy = [proxy_url = c.proxy_url](auto, auto, auto) { return proxy_url; }});
    auto response = Call(client, Get(c.url));
    ASSERT_FALSE(response.ok());
    EXPECT_THAT(response.error().Text(), ::testing::StartsWith(c.want));
    EXPECT_THAT(response.error().Text(), ::testing::Not(HasSubstr("secret")));
  }
}

TEST(HttpClientTest, GoesThroughTheProxy) {
  TestCa ca;
  TestProxy proxy;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls);
    TestHttpServer server(tls ? std::optional(ca.Issue()) : std::nullopt);
    server.Handle("/via", TestReply{.body = "proxied"});
    std::string proxy_url = "http://user:pa%3Ass@" + proxy.Url().substr(7);
    HttpClient client({.extra_ca_pem = ca.cert_pem(),
                       .proxy = [proxy_url](auto, auto, auto) { return proxy_url; }});

    auto response = Call(client, Get(server.Url("/via?q=1")));

    ASSERT_TRUE(response.ok()) << response.error().Text();
    EXPECT_EQ(response->body, "proxied");
    auto seen = proxy.Requests().back();
    if (tls) {
      EXPECT_EQ(seen.method, "CONNECT");
      EXPECT_EQ(seen.target, Format("127.0.0.1:%d", server.port()));
    } else {
      EXPECT_EQ(seen.method, "GET");
      EXPECT_EQ(seen.target, server.Url("/via?q=1"));
    }
    EXPECT_EQ(seen.Header("Proxy-Authorization"), "Basic dXNlcjpwYTpzcw==");  // user:pa:ss
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].target, "/via?q=1");
    EXPECT_EQ(server.Requests()[0].Header("Proxy-Authorization"), "");
  }
}

TEST(HttpClientTest, FailuresBeforeAnyReply) {
  int closed_port;
  {
    TestHttpServer gone;
    closed_port = gone.port();
  }
  struct Case {
    HttpRequest req;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Get("ftp://example.com/"), "unsupported protocol scheme \"ftp\""},
      {Get("no url"), "parse url \"no url\": "},
      {Get(Format("http://127.0.0.1:%d/", closed_port)),
       Format("dial tcp 127.0.0.1:%d: Connection refused", closed_port)},
      {{.method = "GET", .url = "http://127.0.0.1:1/", .headers = {{"X", "a\r\nInjected: 1"}}},
       "invalid header field value for \"X\""},
      {{.method = "BAD METHOD", .url = "http://127.0.0.1:1/"}, "invalid method \"BAD METHOD\""},
  };
  // With a time limit set, failures that are not about time keep their own text.
  HttpClient client(Direct({.timeout = std::chrono::seconds(10)}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.url);
    auto response = Call(client, c.req);
    ASSERT_FALSE(response.ok());
    EXPECT_THAT(response.error().Text(), ::testing::StartsWith(c.error));
  }
}

}  // namespace
}  // namespace torvik::net
