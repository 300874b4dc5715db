/*
 * Tests HttpServer end to end over loopback, on a port the system picks. The router has echo
 * routes and a gate route, a FakeClock is advanced by hand to trigger read limits, and log lines
 * are collected under a mutex. Normal requests go through net::HttpClient and bytes no client
 * would send go through RawConnection. The tests cover routing and decoding, JSON refusals, size
 * limits, time limits, stop behaviour and HTTPS.
 */
#include "http_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/sync.h"
#include "base/waiter.h"
#include "net/http_client.h"
#include "net/testing/test_ca.h"

namespace torvik::service {
namespace {

namespace json = boost::json;

// Reflects what the server derived from the request, so a test can compare the reply with one
// expected JSON object.
Awaitable<ServerResponse> Echo(ServerRequest request) {
  json::object reply;
  reply["method"] = request.method;
  reply["pattern"] = request.pattern;
  reply["name"] = request.Param("name");
  reply["q"] = request.query.count("q") ? request.query.at("q") : "";
  reply["body_size"] = request.body.size();
  reply["remote"] = request.remote_address;
  reply["peer"] = request.peer_address.to_string();
  reply["token"] = request.BearerToken();
  co_return JsonReply(200, json::serialize(reply));
}

// Waits for the test to release it or for the server to stop.
struct Gate {
  std::shared_ptr<Waiter> entered = Waiter::Create();
  // Set on the server's thread and polled by the test thread, hence atomic.
  std::atomic<bool> inside{false};
};

Awaitable<ServerResponse> WaitAtGate(ServerRequest request, Gate* gate) {
  gate->inside = true;
  // Nothing ever signals this waiter, so only the server stopping ends the wait; WaitOrDone's
  // error then selects the stop message.
  auto never = Waiter::Create();
  Error err = co_await WaitOrDone(request.scope.ctx, never);
  co_return ErrorReply(503, err ? "остановлен" : "отпущен");
}

Router TestRouter(Gate* gate) {
  Router router;
  router.Add("GET", "/echo/{name}", [](ServerRequest r) { return Echo(std::move(r)); });
  router.Add("POST", "/echo/{name}", [](ServerRequest r) { return Echo(std::move(r)); });
  router.Add("GET", "/gate", [gate](ServerRequest r) { return WaitAtGate(std::move(r), gate); });
  return router;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void StartServer(HttpServerOptions options = {}) {
    // Overrides any listen the caller gave; port 0 lets the system choose, and BaseUrl and
    // endpoint report the real port.
    options.listen = "127.0.0.1:0";
    server_ = std::make_unique<HttpServer>(options, TestRouter(&gate_), clock_,
                                           LogFunc([this](const std::string& line) {
                                             std::lock_guard lock(mu_);
                                             log_.push_back(line);
                                           }));
    // Start returns an Error that tests false on success.
    ASSERT_FALSE(server_->Start());
  }

  Result<net::HttpResponse> Send(net::HttpClient& client, std::string method, std::string path,
                                 std::string body = "", net::HttpHeaders headers = {}) {
    net::HttpRequest req;
    req.method = std::move(method);
    req.url = server_->BaseUrl() + path;
    req.body = std::move(body);
    req.headers = std::move(headers);
    return RunSync(client.Do(Context::Background(), std::move(req)));
  }

  static std::string Message(const net::HttpResponse& response) {
    return json::value_to<std::string>(json::parse(response.body).at("message"));
  }

  std::vector<std::string> Log() {
    // Returns a copy taken under the lock, because server threads keep appending.
    std::lock_guard lock(mu_);
    return log_;
  }

  FakeClock clock_;
  Gate gate_;
  std::mutex mu_;
  std::vector<std::string> log_;
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, ServesRoutesOnOneKeptAliveConnection) {
  StartServer();
  net::HttpClient client;
  // %20 in the path parameter and %2B in the query must both be decoded: name "a b", q "x+y".
  auto reply = Send(client, "POST", "/echo/a%20b?q=x%2By", "payload",
                    {{"Authorization", "Bearer secret-token"}});
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(json::parse(reply->body),
            json::parse(R"({"method":"POST","pattern":"/echo/{name}","name":"a b","q":"x+y",
                            "body_size":7,"remote":"127.0.0.1","peer":"127.0.0.1",
                            "token":"secret-token"})"));
  for (int i = 0; i < 3; ++i) {
    auto again = Send(client, "GET", "/echo/n");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200);
  }
  // All four requests reused one connection, which is now idle in the client's pool.
  EXPECT_EQ(client.IdleConnections(), 1u);
  // The log names the pattern, never the path's values, the token or the body.
  auto log = Log();
  ASSERT_FALSE(log.empty());
  EXPECT_THAT(log, ::testing::Contains(::testing::HasSubstr("http: POST /echo/{name} → 200")));
  for (const auto& line : log) {
    EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
    EXPECT_EQ(line.find("a%20b"), std::string::npos) << line;
    EXPECT_EQ(line.find("payload"), std::string::npos) << line;
  }
}

TEST_F(HttpServerTest, RefusesWithJsonBodies) {
  StartServer();
  net::HttpClient client;
  struct Case {
    std::string method, path, body;
    int status;
    std::string message;
    std::string allow;
  };
  // 64 KiB plus one byte is one over the default max_body_bytes, so it gets 413; the exact-limit
  // body below must still pass.
  std::vector<Case> cases = {
      {"GET", "/nothing", "", 404, "Не найдено", ""},
      {"DELETE", "/echo/x", "", 405, "Метод не поддерживается", "GET, POST"},
      {"POST", "/echo/big", std::string(64 * 1024 + 1, 'x'), 413, "Слишком большой запрос", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto reply = Send(client, c.method, c.path, c.body);
    ASSERT_TRUE(reply) << reply.error().Text();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(Message(*reply), c.message);
    EXPECT_EQ(net::HeaderValue(reply->headers, "Allow").value_or(""), c.allow);
  }
  // A body of exactly the limit is taken.
  auto full = Send(client, "POST", "/echo/full", std::string(64 * 1024, 'x'));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 200);

  // One 9000-byte header goes over the default 8 KiB (8192-byte) head limit, so the reply is 431.
  auto big_head = Send(client, "GET", "/echo/x", "", {{"X-Filler", std::string(9000, 'h')}});
  ASSERT_TRUE(big_head) << big_head.error().Text();
  EXPECT_EQ(big_head->status, 431);
}

// A raw connection, for what the client would never send.
class RawConnection {
 public:
  explicit RawConnection(asio::ip::tcp::endpoint endpoint) : socket_(io_) {
    socket_.connect(endpoint);
  }
  void Write(std::string_view text) { asio::write(socket_, asio::buffer(text)); }
  // Everything until the server closes the connection.
  std::string ReadToEnd() {
    std::string out;
    boost::system::error_code ec;
    // Reads until the connection ends and ignores the resulting error, since end of stream is the
    // expected way to finish.
    asio::read(socket_, asio::dynamic_buffer(out), ec);
    return out;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

TEST_F(HttpServerTest, AnswersGarbageWith400AndClosesIdleConnectionsOnTheClock) {
  StartServer();
  {
    RawConnection raw(server_->endpoint());
    // Not a valid request line, so parsing fails and the server answers 400 and closes.
    raw.Write("NOT HTTP AT ALL\r\n\r\n");
    std::string reply = raw.ReadToEnd();
    EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 400"));
  }
  {
    RawConnection raw(server_->endpoint());
    // The request parses, but its path does not decode, so the 400 comes from routing and carries
    // Refusal's message.
    raw.Write("GET /echo/%zz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string reply = raw.ReadToEnd();
    EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 400"));
    EXPECT_THAT(reply, ::testing::HasSubstr("Некорректный запрос"));
  }
  RawConnection idle(server_->endpoint());
  idle.Write("GET /echo/x HTTP/1.1\r\nHost: x\r\n");  // a head that never ends
  // The connection's time limit is armed once the server has read what came; then the
  // clock alone ends it.
  while (server_->ArmedTimeLimits() == 0) std::this_thread::yield();
  // The next sweep closes the socket. The interrupted read gets no reply, so ReadToEnd sees end of
  // stream with nothing written.
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_EQ(idle.ReadToEnd(), "");
}

TEST_F(HttpServerTest, StopLetsTheRequestInProgressBeAnswered) {
  StartServer();
  net::HttpClient client;
  std::optional<Result<net::HttpResponse>> reply;
  // Send blocks until the reply arrives, so it runs on its own thread while the test stops the
  // server.
  std::thread caller([&] { reply.emplace(Send(client, "GET", "/gate")); });
  while (!gate_.inside) std::this_thread::yield();
  // Stop ends the handler's context, so it answers 503. Stopping forces keep_alive to false, so
  // that reply carries Connection: close.
  server_->Stop();
  caller.join();
  ASSERT_TRUE(*reply) << reply->error().Text();
  EXPECT_EQ((*reply)->status, 503);
  EXPECT_EQ(Message(**reply), "остановлен");
  EXPECT_EQ(net::HeaderValue((*reply)->headers, "Connection").value_or(""), "close");
}

TEST_F(HttpServerTest, ServesHttpsWithTheGivenCertificate) {
  net::testing::TestCa ca;
  auto cert = ca.Issue();
  auto dir =
      std::filesystem::temp_directory_path() / ("torvik-http-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "cert.pem") << cert.cert_pem;
  std::ofstream(dir / "key.pem") << cert.key_pem;
  HttpServerOptions options;
  options.tls_cert_file = (dir / "cert.pem").string();
  options.tls_key_file = (dir / "key.pem").string();
  StartServer(options);
  EXPECT_THAT(server_->BaseUrl(), ::testing::StartsWith("https://127.0.0.1:"));
  net::HttpClientOptions client_options;
  // The client trusts the test CA only through this extra PEM.
  client_options.extra_ca_pem = ca.cert_pem();
  net::HttpClient client(client_options);
  auto reply = Send(client, "GET", "/echo/tls");
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->status, 200);
  server_->Stop();
  std::filesystem::remove_all(dir);

  // Missing certificate files make Start fail, not the constructor.
  HttpServer missing({.listen = "127.0.0.1:0",
                      .tls_cert_file = "/nonexistent/cert.pem",
                      .tls_key_file = "/nonexistent/key.pem"},
                     Router(), clock_, LogFunc());
  Error err = missing.Start();
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("load TLS certificate"));
}

}  // namespace
}  // namespace torvik::service
