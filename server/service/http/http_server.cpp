/*
 * Serves HTTP/1.1 and HTTPS with Boost.Beast coroutines. Start parses the address, loads TLS when
 * it is asked for, creates one single-thread loop per configured thread and the Deadlines sweep,
 * then starts a listener that hands each accepted socket to Accept. Accept wraps the socket in a
 * plain or TLS stream and returns a ServeConnection task. That task reads requests under an armed
 * read limit, routes them through the shared Router, writes each reply under a write limit and
 * refuses bad input with JSON errors. Every connection holds HttpServerShared by shared_ptr.
 */
#include "http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <exception>
#include <utility>

#include "base/format.h"
#include "base/sync.h"
#include "deadlines.h"
#include "net/tls_context.h"
#include "relay/server.h"

namespace torvik::service {

namespace detail {

// Each connection's task holds this by shared_ptr, so router, clock, log and deadlines stay valid
// while any connection still runs.
struct HttpServerShared {
  HttpServerOptions options;
  Router router;
  Clock* clock = nullptr;
  LogFunc log;
  std::shared_ptr<asio::ssl::context> tls;
  std::unique_ptr<Deadlines> deadlines;  // the connections' time limits
};

}  // namespace detail

namespace {

namespace ip = asio::ip;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::as_tuple;
using asio::use_awaitable;
using detail::HttpServerShared;
using TlsStream = asio::ssl::stream<ip::tcp::socket>;

// These overloads let the templated code reach the TCP socket beneath either a plain socket or a
// TLS stream.
ip::tcp::socket& LowestLayer(ip::tcp::socket& socket) { return socket; }
ip::tcp::socket& LowestLayer(TlsStream& stream) { return stream.next_layer(); }

// What a connection's strand and the callbacks that reach it from other threads share.
struct ConnectionState {
  bool busy = false;      // a request is being handled: Stop lets it finish
  bool stopping = false;  // the server stops: no further request on this connection
};

// Closes the stream's socket on its strand, if the stream is still there by then. For
// callbacks that run on other threads (time limits, Stop).
template <class Stream>
void PostClose(asio::any_io_executor strand, std::weak_ptr<Stream> weak) {
  // The weak pointer lets the stream be gone by the time this runs; then nothing happens. Closing
  // cancels the pending asynchronous read or write, so the connection's coroutine resumes with an
  // error.
  asio::post(strand, [weak] {
    if (auto stream = weak.lock()) {
      boost::system::error_code ignored;
      LowestLayer(*stream).close(ignored);
    }
  });
}

using Limit = std::shared_ptr<Deadlines::Entry>;

// Arms a connection's time limit for one step and disarms it when the step is over.
class ArmedLimit {
 public:
  // Stores a reference to the caller's Limit, so the ArmedLimit must not outlive it; each use is a
  // local in the coroutine frame that owns that Limit.
  ArmedLimit(const Limit& limit, Duration duration) : limit_(limit) { limit_->Arm(duration); }
  // Disarms on every exit, co_return on error included, so a finished step cannot close the
  // connection later.
  ~ArmedLimit() { limit_->Disarm(); }
  ArmedLimit(const ArmedLimit&) = delete;
  ArmedLimit& operator=(const ArmedLimit&) = delete;

 private:
  const Limit& limit_;
};

bool IsParseError(const boost::system::error_code& ec) {
  // All Beast HTTP errors share one category, so this matches any of them. The caller then
  // excludes end_of_stream and partial_message, which belong to the same category but mean the
  // peer stopped sending, not that it sent something malformed.
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

// Any status not listed here becomes a 500, whatever status was asked for.
ServerResponse Refusal(int status) {
  switch (status) {
    case 400:
      return ErrorReply(400, "Некорректный запрос");
    case 413:
      return ErrorReply(413, "Слишком большой запрос");
    case 431:
      return ErrorReply(431, "Слишком большие заголовки запроса");
    case 404:
      return ErrorReply(404, "Не найдено");
    case 405:
      return ErrorReply(405, "Метод не поддерживается");
    default:
      return ErrorReply(500, "Внутренняя ошибка сервера");
  }
}

// Sends a file body piece by piece; the time limit covers each piece, so that a large file
// may take as long as it takes while the peer keeps reading.
template <class Stream>
Awaitable<bool> WriteFileResponse(std::shared_ptr<HttpServerShared> shared,
                                  std::shared_ptr<Stream> stream, Limit limit,
                                  ServerResponse response, bool keep_alive) {
  // 11 is HTTP/1.1 in Beast's version numbering.
  bhttp::response<bhttp::file_body> res{static_cast<bhttp::status>(response.status), 11};
  for (const auto& header : response.headers) res.set(header.name, header.value);
  if (!response.content_type.empty()) res.set(bhttp::field::content_type, response.content_type);
  beast::file file;
  // The descriptor moves into the beast::file and BodyFile's fd becomes -1, so ~BodyFile does not
  // close it a second time.
  file.native_handle(std::exchange(response.file->fd, -1));
  boost::system::error_code ec;
  res.body().reset(std::move(file), ec);
  if (ec) {
    shared->log("http: read the response's file: %s", ec.message());
    co_return false;
  }
  res.keep_alive(keep_alive);
  res.prepare_payload();
  bhttp::response_serializer<bhttp::file_body> serializer(res);
  while (!serializer.is_done()) {
    // Armed anew for each piece and disarmed after it, so the limit bounds the wait for each
    // piece, not the whole transfer.
    ArmedLimit armed(limit, shared->options.write_timeout);
    auto [write_error, bytes] =
        co_await bhttp::async_write_some(*stream, serializer, as_tuple(use_awaitable));
    (void)bytes;
    if (write_error) co_return false;
  }
  co_return true;
}

template <class Stream>
Awaitable<bool> WriteResponse(std::shared_ptr<HttpServerShared> shared,
                              std::shared_ptr<Stream> stream, Limit limit, ServerResponse response,
                              bool keep_alive) {
  if (response.file) {
    co_return co_await WriteFileResponse(std::move(shared), std::move(stream), std::move(limit),
                                         std::move(response), keep_alive);
  }
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(response.status), 11};
  for (const auto& header : response.headers) res.set(header.name, header.value);
  if (!response.content_type.empty()) res.set(bhttp::field::content_type, response.content_type);
  res.body() = std::move(response.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  // A string body is written in one call, so this one limit covers the whole response.
  ArmedLimit armed(limit, shared->options.write_timeout);
  auto [ec, bytes] = co_await bhttp::async_write(*stream, res, as_tuple(use_awaitable));
  (void)bytes;
  co_return !ec;
}

// After refusing a request whose rest is still arriving: reads and drops what the peer
// sends until it closes or the time limit ends, so that closing does not reset the
// connection before the peer has read the refusal.
template <class Stream>
Awaitable<void> DrainAndClose(std::shared_ptr<HttpServerShared> shared,
                              std::shared_ptr<Stream> stream, Limit limit) {
  boost::system::error_code ignored;
  // Shutting down only the send side marks the reply as complete while the peer may still send the
  // rest of its request.
  LowestLayer(*stream).shutdown(ip::tcp::socket::shutdown_send, ignored);
  ArmedLimit armed(limit, shared->options.read_timeout);
  std::array<char, 16 * 1024> scratch;
  // Stops after 4 MiB (4u << 20 = 4194304 bytes) even if the peer keeps sending; a read error, end
  // of stream included, or the read limit ends it sooner.
  for (size_t total = 0; total < (4u << 20);) {
    auto [ec, n] = co_await LowestLayer(*stream).async_read_some(asio::buffer(scratch),
                                                                 as_tuple(use_awaitable));
    if (ec) break;
    total += n;
  }
}

template <class Stream>
Awaitable<void> ServeConnection(std::shared_ptr<HttpServerShared> shared,
                                std::shared_ptr<Stream> stream, ip::address peer_address,
                                std::string remote, Context ctx, std::shared_ptr<const void> loop) {
  // The executor this coroutine runs on; PostClose and the stop callback post back to it, so the
  // stream is only touched from here.
  auto strand = co_await asio::this_coro::executor;
  std::weak_ptr<Stream> weak = stream;
  auto state = std::make_shared<ConnectionState>();
  // When the limit expires, the sweep thread only posts a close to the strand.
  Limit limit = shared->deadlines->Add([strand, weak] { PostClose(strand, weak); });
  // On server stop an idle connection is closed at once. A busy one keeps running: stopping forces
  // keep_alive to false, so the loop ends after its reply.
  DoneRegistration on_stop = ctx.OnDone([strand, weak, state] {
    asio::post(strand, [strand, weak, state] {
      state->stopping = true;
      if (!state->busy) PostClose(strand, weak);
    });
  });

  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // The TLS handshake falls under the read limit; a failed handshake returns at once, without
    // entering the request loop.
    ArmedLimit armed(limit, shared->options.read_timeout);
    auto [ec] =
        co_await stream->async_handshake(asio::ssl::stream_base::server, as_tuple(use_awaitable));
    if (ec) co_return;
  }

  // Declared outside the loop, so bytes of a pipelined request that arrived with the previous one
  // are kept for the next read.
  beast::flat_buffer buffer;
  while (!state->stopping) {
    // A fresh parser for each request, since a Beast parser handles one message; its limits come
    // from the options.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<uint32_t>(shared->options.max_header_bytes));
    parser.body_limit(shared->options.max_body_bytes);
    boost::system::error_code read_error;
    {
      // This also covers the wait for the next request's first byte, so an idle kept-alive
      // connection is closed after read_timeout.
      ArmedLimit armed(limit, shared->options.read_timeout);
      auto [ec, bytes] =
          co_await bhttp::async_read(*stream, buffer, parser, as_tuple(use_awaitable));
      (void)bytes;
      read_error = ec;
    }
    if (read_error) {
      int status = 0;
      if (read_error == bhttp::error::body_limit) {
        status = 413;
      } else if (read_error == bhttp::error::header_limit) {
        status = 431;
      } else if (IsParseError(read_error) && read_error != bhttp::error::end_of_stream &&
                 read_error != bhttp::error::partial_message) {
        status = 400;
      }
      // Status 0 covers end of stream, partial messages and socket errors, including the
      // cancellation caused by a limit's close. Nothing is answered; the loop just ends.
      if (status == 0) break;
      shared->log("http: refused a request from %s → %d (%s)", remote, status,
                  read_error.message());
      // Refusals are sent with keep_alive false, and the rest of the request is drained only if
      // the refusal was written.
      bool written = co_await WriteResponse(shared, stream, limit, Refusal(status), false);
      if (written) co_await DrainAndClose(shared, stream, limit);
      break;
    }

    // Set before the handler runs, so a stop arriving now lets this request finish.
    state->busy = true;
    TimePoint start = shared->clock->Now();
    const auto& req = parser.get();
    std::string method(req.method_string());
    std::string_view target(req.target().data(), req.target().size());
    // The query is split off at the first '?'. With no '?', npos keeps the whole target as the
    // path.
    size_t question = target.find('?');
    std::string_view path = target.substr(0, question);
    Router::Match match = shared->router.Find(method, path);
    ServerResponse response;
    // Logs name the route pattern, never the path itself; requests that match no route are logged
    // with this placeholder.
    std::string pattern = "(unknown)";
    switch (match.outcome) {
      case Router::Outcome::kFound: {
        pattern = match.pattern;
        ServerRequest request;
        request.method = method;
        request.path = std::string(path);
        request.pattern = match.pattern;
        request.params = std::move(match.params);
        if (question != std::string_view::npos) {
          request.query = ParseQuery(target.substr(question + 1));
        }
        for (const auto& field : req) {
          request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
        }
        // Copied, not moved, because req is a const reference into the parser.
        request.body = req.body();
        request.remote_address = remote;
        request.peer_address = peer_address;
        request.scope = RequestScope{ctx, loop};
        try {
          // An exception thrown while creating the task or while awaiting it becomes a 500, and
          // its message is logged.
          auto task = (*match.handler)(std::move(request));
          response = co_await std::move(task);
        } catch (const std::exception& e) {
          shared->log("http: %s %s: handler failed: %s", method, pattern, e.what());
          response = Refusal(500);
        }
        break;
      }
      case Router::Outcome::kMethodNotAllowed: {
        response = Refusal(405);
        std::string allow;
        // Joined with ", " in the order the router gives, for example "GET, POST".
        for (const auto& m : match.allowed) allow += (allow.empty() ? "" : ", ") + m;
        response.headers.push_back({"Allow", allow});
        break;
      }
      case Router::Outcome::kBadPath:
        response = Refusal(400);
        break;
      case Router::Outcome::kNotFound:
        response = Refusal(404);
        break;
    }
    int status = response.status;
    // A request that arrives during a stop is answered with Connection: close, and then the loop
    // ends.
    bool keep_alive = req.keep_alive() && !state->stopping && !ctx.Done();
    bool written = co_await WriteResponse(shared, stream, limit, std::move(response), keep_alive);
    shared->log("http: %s %s → %d (%s)", method, pattern, status, shared->clock->Now() - start);
    // Cleared only after the write, so a stop that comes while writing still lets the reply go
    // out.
    state->busy = false;
    if (!written || !keep_alive) break;
  }
  // Drops the stop callback before this coroutine closes the stream itself.
  on_stop.Reset();
  boost::system::error_code ignored;
  LowestLayer(*stream).shutdown(ip::tcp::socket::shutdown_both, ignored);
  LowestLayer(*stream).close(ignored);
}

}  // namespace

HttpServer::HttpServer(HttpServerOptions options, Router router, Clock& clock, LogFunc log)
    : options_(std::move(options)), shared_(std::make_shared<HttpServerShared>()) {
  shared_->options = options_;
  shared_->router = std::move(router);
  shared_->clock = &clock;
  shared_->log = std::move(log);
}

HttpServer::~HttpServer() { Stop(); }

// Zero before Start, and after a failed Start, when there is no Deadlines.
size_t HttpServer::ArmedTimeLimits() const {
  return shared_->deadlines ? shared_->deadlines->Armed() : 0;
}

std::string HttpServer::BaseUrl() const {
  return Format("%s://%s", tls_ ? "https" : "http", relay::FormatEndpoint(endpoint_));
}

Error HttpServer::Start() {
  auto endpoint = relay::ParseListenAddress(options_.listen);
  if (!endpoint) return endpoint.error();

  // Setting either path turns TLS on; a file that fails to load is returned as an error with the
  // "http" prefix.
  if (!options_.tls_cert_file.empty() || !options_.tls_key_file.empty()) {
    auto tls = net::TlsServerContext(options_.tls_cert_file, options_.tls_key_file);
    if (!tls) return Error::Wrap("http", tls.error());
    tls_ = *tls;
    shared_->tls = tls_;
  }

  // One loop per thread, each connection on one of them: a loop shared by several threads
  // makes them wake each other for every request.
  auto loops = std::make_shared<Loops>();
  // At least one loop, even when threads is zero or negative.
  for (int i = 0; i < std::max(1, options_.threads); ++i) {
    loops->push_back(std::make_unique<IoThreads>(1));
  }
  loops_ = loops;
  // Each connection on the next loop in turn. Called on the accept loop's strand alone.
  net::ListenerOptions listen_options{.name = "http"};
  // Round robin: with 2 loops, connections go to loops 0, 1, 0, 1 and so on. The counter is
  // mutable state inside the lambda, which is why only the accept strand may call it.
  listen_options.next_executor = [loops, next = size_t{0}]() mutable {
    return (*loops)[next++ % loops->size()]->executor();
  };
  // Before the first connection can come.
  shared_->deadlines = std::make_unique<Deadlines>(shared_->clock, std::chrono::seconds(1));
  listener_.emplace(loops->front()->executor(), *shared_->clock, shared_->log,
                    std::move(listen_options));
  if (auto err = listener_->Start(
          *endpoint, [this](ip::tcp::socket socket) { return Accept(std::move(socket)); })) {
    // A failed listen undoes everything Start created, so Stop and the destructor later find no
    // listener, no sweep and no loops.
    listener_.reset();
    shared_->deadlines->Stop();
    shared_->deadlines.reset();
    loops_.reset();
    return Errorf("http: listen on %s: %s", options_.listen, err.Text());
  }
  endpoint_ = listener_->endpoint();
  shared_->log("http: listening on %s", BaseUrl());
  return Error();
}

void HttpServer::Stop() {
  if (listener_) {
    // The listener goes first, so no new connection arrives after the sweep has stopped.
    listener_->Stop();
    listener_.reset();
  }
  if (shared_->deadlines) shared_->deadlines->Stop();
  // The loops themselves end once no request's work on another thread holds them any more.
  loops_.reset();
}

std::optional<Awaitable<void>> HttpServer::Accept(ip::tcp::socket socket) {
  boost::system::error_code peer_error;
  // These failures do not refuse the connection. set_option's error is overwritten by
  // remote_endpoint's, so only the latter decides between the peer's address and "unknown" with an
  // unspecified address.
  socket.set_option(ip::tcp::no_delay(true), peer_error);
  auto peer = socket.remote_endpoint(peer_error);
  ip::address peer_address = peer_error ? ip::address() : peer.address();
  std::string remote = peer_error ? "unknown" : peer_address.to_string();
  if (tls_) {
    auto stream = std::make_shared<TlsStream>(std::move(socket), *tls_);
    // Both branches pass loops_ to the connection, and it becomes each request scope's hold on the
    // loops.
    return ServeConnection(shared_, std::move(stream), peer_address, std::move(remote),
                           listener_->context(), loops_);
  }
  auto stream = std::make_shared<ip::tcp::socket>(std::move(socket));
  return ServeConnection(shared_, std::move(stream), peer_address, std::move(remote),
                         listener_->context(), loops_);
}

}  // namespace torvik::service
