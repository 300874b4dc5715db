#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/duration.h"
#include "net/http.h"
#include "net/testing/test_ca.h"

namespace boost::asio::ssl {
class context;
}

namespace torvik::net::testing {

// A request as the server received it.
struct TestRequest {
  std::string method;
  std::string target;  // as on the request line: "/path?query", or absolute through a proxy
  HttpHeaders headers;
  std::string body;
  int connection = 0;  // the accepted connection it came on, counting from 1

  // The first value of the header called `name`; "" when there is none.
  std::string Header(std::string_view name) const;
  // The target without its query.
  std::string Path() const;
};

// What the server answers.
struct TestReply {
  int status = 200;
  HttpHeaders headers;  // "Content-Length" is added unless given here or `chunked`
  std::string body;
  Duration delay{0};       // waited (real time) before anything is sent
  Duration body_delay{0};  // waited after the head, before the body
  bool chunked = false;    // send the body in chunked encoding
  bool close = false;      // answer with "Connection: close" and close afterwards
  bool drop = false;       // close the connection at once without answering
};

using TestHandler = std::function<TestReply(const TestRequest&)>;

// A real HTTP/1.1 server on 127.0.0.1 with a free port, plain or TLS, for tests. It runs on
// a thread of its own until Stop or destruction, answers each request with the handler
// registered for the request's path (a handler for "*" takes the other paths; without one
// the answer is 404), keeps connections alive as the client asks, and records every
// request and counts accepted connections. Handlers run on the server's thread, one at a
// time; everything else is safe from any thread.
class TestHttpServer {
 public:
  // Plain HTTP, or HTTPS presenting `tls`.
  explicit TestHttpServer(std::optional<TestCert> tls = std::nullopt);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  void Handle(const std::string& path, TestHandler handler);
  // Answers every request for `path` with `reply`.
  void Handle(const std::string& path, TestReply reply);

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string Origin() const;
  // Origin() followed by `path`.
  std::string Url(std::string_view path = "/") const;

  std::vector<TestRequest> Requests() const;
  size_t RequestCount() const;
  int Connections() const;
  // Waits (real time, at most `limit`) until `count` requests have arrived; false if not.
  bool WaitForRequests(size_t count, Duration limit = std::chrono::seconds(5)) const;

  // Closes the listener and every connection (pending replies are not sent). Idempotent.
  void Stop();

 private:
  struct Loop;
  Awaitable<void> Accept();
  Awaitable<void> Serve(asio::ip::tcp::socket socket, int connection);
  template <class Stream>
  Awaitable<void> Exchange(Stream* stream, int connection);
  TestReply Answer(const TestRequest& request);

  const bool tls_;
  std::unique_ptr<asio::ssl::context> tls_context_;
  std::unique_ptr<Loop> loop_;  // the event loop, listener and thread; null once stopped
  uint16_t port_ = 0;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable arrived_;
  std::map<std::string, TestHandler> handlers_;
  std::vector<TestRequest> requests_;
  int connections_ = 0;
};

}  // namespace torvik::net::testing
