#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/asio.h"
#include "net/testing/test_http_server.h"

namespace torvik::net::testing {

// A real HTTP proxy on 127.0.0.1 with a free port, for tests: it tunnels CONNECT requests
// and forwards requests in absolute form ("GET http://host:port/path") to their origin on
// a new connection, one request per client connection. It records the request heads it
// receives (the body of a forwarded request too). Runs on a thread of its own.
class TestProxy {
 public:
  TestProxy();
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  // "http://127.0.0.1:PORT".
  std::string Url() const;
  std::vector<TestRequest> Requests() const;
  // Closes the listener and every connection. Idempotent.
  void Stop();

 private:
  struct Loop;
  Awaitable<void> Accept();
  Awaitable<void> Serve(asio::ip::tcp::socket client);

  std::unique_ptr<Loop> loop_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;  // guards requests_
  std::vector<TestRequest> requests_;
};

}  // namespace torvik::net::testing
