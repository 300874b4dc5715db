#include "net/testing/test_http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"

namespace torvik::net::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

[[noreturn]] void Fail(const char* what, const boost::system::error_code& ec) {
  std::fprintf(stderr, "TestHttpServer: %s: %s\n", what, ec.message().c_str());
  std::abort();
}

Awaitable<void> Wait(Duration delay) {
  // A zero or negative delay returns without creating a timer.
  if (delay <= Duration::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(kUseTuple);
}

}  // namespace

struct TestHttpServer::Loop {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
};

std::string TestRequest::Header(std::string_view name) const {
  return HeaderValue(headers, name).value_or("");
}

// For example "/a?b=1" gives "/a". With no '?', find returns npos and substr keeps the whole
// target.
std::string TestRequest::Path() const { return target.substr(0, target.find('?')); }

TestHttpServer::TestHttpServer(std::optional<TestCert> tls)
    : tls_(tls.has_value()), loop_(std::make_unique<Loop>()) {
  boost::system::error_code ec;
  if (tls) {
    tls_context_ = std::make_unique<ssl::context>(ssl::context::tls_server);
    tls_context_->use_certificate_chain(asio::buffer(tls->cert_pem), ec);
    if (ec) Fail("certificate", ec);
    tls_context_->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem, ec);
    if (ec) Fail("private key", ec);
  }
  // Port 0 lets the OS choose a free port. The chosen port is read back from the acceptor after
  // listen.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto& acceptor = loop_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) Fail("listen", ec);
  port_ = acceptor.local_endpoint().port();
  // Accept is spawned before the thread starts, so run() finds pending work. A run() with no work
  // would return at once and end the thread.
  asio::co_spawn(loop_->io, Accept(), asio::detached);
  loop_->thread = std::thread([io = &loop_->io] { io->run(); });
}

TestHttpServer::~TestHttpServer() { Stop(); }

void TestHttpServer::Stop() {
  // Once loop_ is null the server is stopped, so a second Stop and the destructor do nothing.
  if (!loop_) return;
  // stop() makes run() return on the server thread. The join then ensures no coroutine is still
  // running when the loop is destroyed.
  loop_->io.stop();
  loop_->thread.join();
  // Destroying the loop destroys the suspended sessions and with them their sockets.
  loop_.reset();
}

void TestHttpServer::Handle(const std::string& path, TestHandler handler) {
  std::lock_guard lock(mu_);
  // A later registration for the same path replaces the earlier one.
  handlers_[path] = std::move(handler);
}

void TestHttpServer::Handle(const std::string& path, TestReply reply) {
  // The reply is captured by value, and each request gets its own copy of it.
  Handle(path, [reply](const TestRequest&) { return reply; });
}

std::string TestHttpServer::Origin() const {
  return Format("%s://127.0.0.1:%d", tls_ ? "https" : "http", port_);
}

std::string TestHttpServer::Url(std::string_view path) const {
  return Origin() + std::string(path);
}

std::vector<TestRequest> TestHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t TestHttpServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

int TestHttpServer::Connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

bool TestHttpServer::WaitForRequests(size_t count, Duration limit) const {
  std::unique_lock lock(mu_);
  // The predicate is checked under the lock before waiting, so it returns true at once if enough
  // requests have already arrived.
  return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

Awaitable<void> TestHttpServer::Accept() {
  for (;;) {
    auto [ec, socket] = co_await loop_->acceptor.async_accept(kUseTuple);
    // Accepting fails once the acceptor is closed or the loop is stopped, and that ends the accept
    // loop.
    if (ec) co_return;
    int connection;
    {
      std::lock_guard lock(mu_);
      // Connections are numbered from 1 in accept order. The number is taken under mu_ because
      // Connections() reads it from other threads.
      connection = ++connections_;
    }
    asio::co_spawn(loop_->io, Serve(std::move(socket), connection), asio::detached);
  }
}

Awaitable<void> TestHttpServer::Serve(tcp::socket socket, int connection) {
  if (!tls_context_) {
    co_await Exchange(&socket, connection);
    co_return;
  }
  // The TLS stream takes over the socket. A failed handshake ends the connection before any
  // request is read.
  ssl::stream<tcp::socket> stream(std::move(socket), *tls_context_);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kUseTuple);
  if (!ec) co_await Exchange(&stream, connection);
}

template <class Stream>
Awaitable<void> TestHttpServer::Exchange(Stream* stream, int connection) {
  // The buffer lives across iterations, so bytes read past one request, such as a pipelined next
  // request, are kept for the next parse.
  beast::flat_buffer buffer;
  for (;;) {
    // A new parser is made for each request because a parser handles only one message. Heads over
    // 64 KiB or bodies over 256 MiB make the read fail.
    http::request_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(256ull << 20);
    auto [read_ec, read] = co_await http::async_read(*stream, buffer, parser, kUseTuple);
    // Read errors, including the client closing the connection, end the connection quietly.
    if (read_ec) co_return;
    auto& message = parser.get();
    TestRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    for (const auto& field : message) {
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    request.body = message.body();
    request.connection = connection;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    // The request is recorded before its handler runs. Waiters are notified after the lock is
    // released, so they can take it at once.
    arrived_.notify_all();

    TestReply reply = Answer(request);
    // The delay applies before a drop as well. A dropped request closes the socket without sending
    // any bytes.
    co_await Wait(reply.delay);
    if (reply.drop) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*stream).close(ignored);
      co_return;
    }
    http::response<http::string_body> response;
    response.version(11);
    response.result(static_cast<unsigned>(reply.status));
    for (const auto& header : reply.headers) response.insert(header.name, header.value);
    // The connection closes after this reply if the client did not ask for keep-alive or if the
    // reply sets close.
    const bool keep_alive = message.keep_alive() && !reply.close;
    response.keep_alive(keep_alive);
    // A Content-Length given in the reply headers is sent as it is. Without one, the length is
    // computed from the body, unless the reply is chunked.
    const bool has_length = HeaderValue(reply.headers, "Content-Length").has_value();
    if (reply.chunked) {
      response.chunked(true);
    } else if (!has_length) {
      response.content_length(reply.body.size());
    }
    // For HEAD the body is left empty, but the length was already taken from reply.body, so the
    // header still shows the body's full size.
    if (request.method != "HEAD") response.body() = reply.body;

    http::response_serializer<http::string_body> serializer(response);
    // The head is written on its own so that body_delay falls between the head and the body.
    auto [head_ec, head_n] = co_await http::async_write_header(*stream, serializer, kUseTuple);
    if (head_ec) co_return;
    co_await Wait(reply.body_delay);
    auto [body_ec, body_n] = co_await http::async_write(*stream, serializer, kUseTuple);
    if (body_ec) co_return;
    if (!keep_alive) {
      boost::system::error_code ignored;
      // Shutting down only the sending side marks the end of the response, while the client can
      // still read everything already sent.
      beast::get_lowest_layer(*stream).shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

TestReply TestHttpServer::Answer(const TestRequest& request) {
  TestHandler handler;
  {
    std::lock_guard lock(mu_);
    auto it = handlers_.find(request.Path());
    // The lookup uses the path without its query. "*" is tried only when no handler is registered
    // for the exact path.
    if (it == handlers_.end()) it = handlers_.find("*");
    // The handler is copied out so it runs without holding mu_. This lets it call Requests or
    // Handle without blocking on the lock.
    if (it != handlers_.end()) handler = it->second;
  }
  if (!handler) return TestReply{.status = 404, .body = "404 page not found\n"};
  return handler(request);
}

}  // namespace torvik::net::testing
