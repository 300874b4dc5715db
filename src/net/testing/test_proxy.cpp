/*
 * Runs the test HTTP proxy on its own io_context thread. Accept spawns a Serve for each
 * connection. Serve reads one request head, records it under mu_, and then either tunnels a
 * CONNECT or forwards an absolute-form request. A tunnel connects to the authority, answers 200,
 * and starts two Pipe coroutines that copy bytes each way. A forwarded request goes to the origin
 * on a new connection; one response comes back, and then the client's sending side is closed. A
 * failed connect is answered with 502.
 */
#include "net/testing/test_proxy.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/format.h"

namespace torvik::net::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;

// Copies bytes from `from` to `to` until `from` ends, then ends the sending side of `to`.
Awaitable<void> Pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    auto [read_ec, n] = co_await from->async_read_some(asio::buffer(chunk), kUseTuple);
    // Any read error, end of stream included, stops the copy. The shutdown below then passes the
    // half-close on to the other side.
    if (read_ec) break;
    auto [write_ec, written] =
        co_await asio::async_write(*to, asio::buffer(chunk.data(), n), kUseTuple);
    if (write_ec) break;
  }
  boost::system::error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
}

// Connects to host:port; an empty error code on success.
Awaitable<boost::system::error_code> Connect(tcp::socket* socket, std::string host,
                                             std::string port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // Resolves the name, then async_connect tries each resolved endpoint in turn until one connects.
  // The result is the last error, or an empty code.
  auto [resolve_ec, results] = co_await resolver.async_resolve(host, port, kUseTuple);
  if (resolve_ec) co_return resolve_ec;
  auto [connect_ec, endpoint] = co_await asio::async_connect(*socket, results, kUseTuple);
  co_return connect_ec;
}

Awaitable<void> WriteText(tcp::socket* socket, std::string text) {
  co_await asio::async_write(*socket, asio::buffer(text), kUseTuple);
}

}  // namespace

struct TestProxy::Loop {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
};

TestProxy::TestProxy() : loop_(std::make_unique<Loop>()) {
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto& acceptor = loop_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "TestProxy: listen: %s\n", ec.message().c_str());
    std::abort();
  }
  port_ = acceptor.local_endpoint().port();
  asio::co_spawn(loop_->io, Accept(), asio::detached);
  loop_->thread = std::thread([io = &loop_->io] { io->run(); });
}

TestProxy::~TestProxy() { Stop(); }

void TestProxy::Stop() {
  if (!loop_) return;
  loop_->io.stop();
  loop_->thread.join();
  loop_.reset();
}

std::string TestProxy::Url() const { return Format("http://127.0.0.1:%d", port_); }

std::vector<TestRequest> TestProxy::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

Awaitable<void> TestProxy::Accept() {
  for (;;) {
    auto [ec, socket] = co_await loop_->acceptor.async_accept(kUseTuple);
    if (ec) co_return;
    asio::co_spawn(loop_->io, Serve(std::move(socket)), asio::detached);
  }
}

Awaitable<void> TestProxy::Serve(tcp::socket client_socket) {
  // The client socket is shared so that it outlives Serve: the tunnel's two pipes keep both
  // sockets alive for as long as either pipe runs.
  auto client = std::make_shared<tcp::socket>(std::move(client_socket));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  auto [read_ec, read] = co_await http::async_read(*client, buffer, parser, kUseTuple);
  if (read_ec) co_return;
  auto& message = parser.get();
  TestRequest seen;
  seen.method = std::string(message.method_string());
  seen.target = std::string(message.target());
  for (const auto& field : message) {
    seen.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  seen.body = message.body();
  {
    std::lock_guard lock(mu_);
    requests_.push_back(seen);
  }

  auto upstream = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  if (message.method() == http::verb::connect) {
    const std::string& authority = seen.target;
    // The split uses rfind so that IPv6 authorities split at the port. For example "[::1]:443"
    // gives host "[::1]", which becomes "::1" once the brackets are stripped, and port "443".
    auto colon = authority.rfind(':');
    std::string host = authority.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    // The code starts as an error, so an authority without a colon never connects and is answered
    // with 502.
    boost::system::error_code connect_ec = asio::error::invalid_argument;
    if (colon != std::string::npos) {
      connect_ec = co_await Connect(upstream.get(), host, authority.substr(colon + 1));
    }
    if (connect_ec) {
      co_await WriteText(client.get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    co_await WriteText(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n");
    // Bytes the client sent right after the CONNECT head may already be in the buffer. They are
    // written upstream first so none are lost.
    if (buffer.size() != 0) {
      co_await asio::async_write(*upstream, buffer.data(), kUseTuple);
    }
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, Pipe(client, upstream), asio::detached);
    // The two directions run separately. When one side ends, only the other side's sending half is
    // shut down, so the reverse direction can still finish.
    asio::co_spawn(executor, Pipe(upstream, client), asio::detached);
    co_return;
  }

  std::string host;
  std::string port = "80";
  std::string target;
  if (auto url = urls::parse_absolute_uri(seen.target)) {
    host = url->host_address();
    if (url->has_port()) port = url->port();
    target = url->encoded_target();
  }
  auto connect_ec = co_await Connect(upstream.get(), host, port);
  if (connect_ec) {
    co_await WriteText(client.get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    co_return;
  }
  // The request is rewritten to origin form, and an empty target becomes "/". Proxy-Authorization
  // is for the proxy only, so it is removed before forwarding.
  message.target(target.empty() ? "/" : target);
  message.erase(http::field::proxy_authorization);
  // Connection: close makes the origin end the upstream connection after one response, which
  // matches one request per client connection.
  message.keep_alive(false);
  co_await http::async_write(*upstream, message, kUseTuple);
  beast::flat_buffer upstream_buffer;
  http::response<http::string_body> response;
  auto [response_ec, got] =
      co_await http::async_read(*upstream, upstream_buffer, response, kUseTuple);
  // If the origin's response cannot be read, the client gets nothing. Its socket closes when Serve
  // returns.
  if (response_ec) co_return;
  response.keep_alive(false);
  co_await http::async_write(*client, response, kUseTuple);
  boost::system::error_code ignored;
  client->shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace torvik::net::testing
