#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "base/result.h"
#include "base/task.h"
#include "net/listener.h"
#include "router.h"

namespace boost::asio::ssl {
class context;
}

namespace torvik::service {

namespace detail {
struct HttpServerShared;
}

struct HttpServerOptions {
  // HOST:PORT with an IP literal or "localhost"; IPv6 in brackets. Port 0 lets the system
  // choose.
  std::string listen = "127.0.0.1:8080";
  // Both set: HTTPS with this certificate chain and key (PEM files).
  std::string tls_cert_file;
  std::string tls_key_file;
  int threads = 2;
  size_t max_header_bytes = 8 * 1024;
  size_t max_body_bytes = 64 * 1024;  // larger bodies are refused with 413
  // How long a connection may take to deliver one request (the wait for the next request
  // on a kept-alive connection included) and to take one response; then it is closed.
  Duration read_timeout = std::chrono::seconds(30);
  Duration write_timeout = std::chrono::seconds(30);
};

// An HTTP/1.1 server: keeps connections alive, hands each request to the router's handler
// on the connection's strand, and answers what no handler takes itself: 404 for an unknown
// path, 405 with Allow for a known path with another method, 400 for a malformed request,
// 413 for a body over the limit, 431 for a head over the limit, every one with a JSON body
// {"message": ...}. Each request is logged as "http: METHOD PATTERN → STATUS (TIME)"; the
// path itself, bodies and headers are not, since they carry tokens.
//
// `clock` times the connections' time limits; it and `log` must outlive the server.
class HttpServer {
 public:
  HttpServer(HttpServerOptions options, Router router, Clock& clock, LogFunc log);
  ~HttpServer();  // stops
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds, listens and starts serving. Fails when the address does not parse or cannot be
  // bound, or the TLS files do not load. Call once.
  Error Start();
  // Stops accepting, lets each request being handled finish and be answered, closes every
  // connection, and returns once all of them have ended. Idempotent; never from a handler.
  void Stop();

  // The bound address (with the port the system chose when 0 was asked for).
  asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  // "http://127.0.0.1:PORT" or "https://...": the base URL of the bound address.
  std::string BaseUrl() const;
  bool tls() const { return tls_ != nullptr; }
  // Connections whose time limit runs now; lets a test wait until one has armed its limit.
  size_t ArmedTimeLimits() const;

 private:
  // Takes one accepted connection: its task.
  std::optional<Awaitable<void>> Accept(asio::ip::tcp::socket socket);

  const HttpServerOptions options_;
  std::shared_ptr<detail::HttpServerShared>
      shared_;  // what connections use: router, clock, log, limits
  std::shared_ptr<asio::ssl::context> tls_;
  asio::ip::tcp::endpoint endpoint_;
  using Loops = std::vector<std::unique_ptr<IoThreads>>;
  std::shared_ptr<Loops> loops_;           // shared with requests' work on other threads
  std::optional<net::Listener> listener_;  // the accept loop and every connection's task
};

}  // namespace torvik::service
