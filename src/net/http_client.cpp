#include "net/http_client.h"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/task_group.h"
#include "net/dialer.h"
#include "net/url.h"

namespace torvik::net {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using RequestMessage = http::request<http::string_body>;
using Parser = http::response_parser<http::buffer_body>;

constexpr size_t kHeaderLimit = 64 * 1024;
// A redirect's body is read and dropped when it is at most this long, so that its
// connection can be reused; a longer one closes the connection instead.
constexpr uint64_t kRedirectBodyLimit = 64 * 1024;

bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool IsFieldValue(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool IsIdempotent(const HttpRequest& req) {
  for (std::string_view method : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
    if (req.method == method) return true;
  }
  return HeaderValue(req.headers, "Idempotency-Key") ||
         HeaderValue(req.headers, "X-Idempotency-Key");
}

using Endpoint = HttpURL;

using Proxy = ProxyEndpoint;

Result<RequestMessage> BuildMessage(const HttpRequest& req, const Endpoint& endpoint,
                                    const std::string& user_agent, const Proxy* plain_proxy) {
  if (!IsToken(req.method)) return Errorf("invalid method %q", req.method);
  RequestMessage message;
  message.version(11);
  message.method_string(req.method);
  message.target(plain_proxy ? endpoint.absolute : endpoint.target);
  auto host = HeaderValue(req.headers, "Host");
  message.set(http::field::host, host ? *host : endpoint.host_header);
  bool has_agent = false;
  for (const auto& header : req.headers) {
    if (!IsToken(header.name)) return Errorf("invalid header field name %q", header.name);
    if (!IsFieldValue(header.value)) {
      return Errorf("invalid header field value for %q", header.name);
    }
    if (EqualFold(header.name, "Host") || EqualFold(header.name, "Content-Length") ||
        EqualFold(header.name, "Transfer-Encoding")) {
      continue;
    }
    has_agent = has_agent || EqualFold(header.name, "User-Agent");
    message.insert(header.name, header.value);
  }
  if (!has_agent && !user_agent.empty()) message.set(http::field::user_agent, user_agent);
  if (plain_proxy && !plain_proxy->authorization.empty()) {
    message.set(http::field::proxy_authorization, plain_proxy->authorization);
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    message.content_length(req.body.size());
  }
  message.body() = req.body;
  return message;
}

bool IsDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (EqualFold(sub, parent)) return true;
  return sub.size() > parent.size() && sub[sub.size() - parent.size() - 1] == '.' &&
         EqualFold(sub.substr(sub.size() - parent.size()), parent);
}

// The request that follows `head` when it is a redirect to follow; nullopt otherwise.
Result<std::optional<HttpRequest>> RedirectRequest(const HttpRequest& current,
                                                   const HttpRequest& initial,
                                                   const HttpResponse& head) {
  const int status = head.status;
  const bool to_get = status == 301 || status == 302 || status == 303;
  if (!to_get && status != 307 && status != 308) return std::optional<HttpRequest>();
  auto location = HeaderValue(head.headers, "Location");
  if (!location || location->empty()) return std::optional<HttpRequest>();
  auto reference = urls::parse_uri_reference(*location);
  if (!reference) {
    return Errorf("redirect: bad Location %q: %s", RedactURL(*location),
                  reference.error().message());
  }
  auto base = urls::parse_uri(current.url);
  urls::url resolved;
  if (!base) {
    return Errorf("redirect: bad Location %q: %s", RedactURL(*location), base.error().message());
  }
  if (auto done = urls::resolve(*base, *reference, resolved); !done) {
    return Errorf("redirect: bad Location %q: %s", RedactURL(*location), done.error().message());
  }

  HttpRequest next;
  next.url = std::string(resolved.buffer());
  next.headers = current.headers;
  next.method = current.method;
  if (to_get) {
    if (next.method != "GET" && next.method != "HEAD") next.method = "GET";
    RemoveHeader(next.headers, "Content-Type");
    RemoveHeader(next.headers, "Content-Length");
  } else {
    next.body = current.body;
  }
  auto next_host = std::string(resolved.host_address());
  if (!EqualFold(next_host, urls::url_view(*base).host_address())) {
    RemoveHeader(next.headers, "Host");
  }
  auto initial_url = urls::parse_uri(initial.url);
  if (!initial_url || !IsDomainOrSubdomain(next_host, initial_url->host_address())) {
    for (std::string_view name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
      RemoveHeader(next.headers, name);
    }
  }
  return std::optional<HttpRequest>(std::move(next));
}

Error TimeoutError(Duration limit) {
  return Error::WithCause(Format("timeout: no complete reply within %s", limit), Timeout());
}

// One connection, plain or TLS.
struct Conn {
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> tls;
  beast::flat_buffer buffer;  // bytes read and not yet parsed
  TimePoint idle_since{};

  tcp::socket& Socket() { return tls ? tls->next_layer() : *plain; }

  void Close() {
    ErrorCode ignored;
    Socket().shutdown(tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
  }

  // False when the peer closed the idle connection or sent something unasked.
  bool LooksAlive() {
    auto& socket = Socket();
    if (!socket.is_open() || buffer.size() != 0) return false;
    if (tls && SSL_pending(tls->native_handle()) > 0) return false;
    ErrorCode ec;
    socket.non_blocking(true, ec);
    char byte;
    socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
    const bool alive = ec == asio::error::would_block;
    ErrorCode ignored;
    socket.non_blocking(false, ignored);
    return alive;
  }
};

// Idle keep-alive connections by key. Safe from any thread.
class Pool {
 public:
  std::unique_ptr<Conn> Take(const std::string& key, TimePoint now, Duration idle_timeout) {
    std::lock_guard lock(mu_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    std::unique_ptr<Conn> found;
    auto& list = it->second;
    while (!list.empty() && !found) {
      auto conn = std::move(list.back());  // the most recently used first
      list.pop_back();
      if (now - conn->idle_since < idle_timeout && conn->LooksAlive()) {
        found = std::move(conn);
      } else {
        conn->Close();
      }
    }
    if (list.empty()) idle_.erase(it);
    return found;
  }

  void Put(const std::string& key, std::unique_ptr<Conn> conn, TimePoint now, size_t max) {
    conn->idle_since = now;
    std::lock_guard lock(mu_);
    auto& list = idle_[key];
    list.push_back(std::move(conn));
    while (list.size() > max) {
      list.front()->Close();
      list.pop_front();
    }
    if (list.empty()) idle_.erase(key);
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    size_t count = 0;
    for (const auto& [key, list] : idle_) count += list.size();
    return count;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    idle_.clear();
  }

 private:
  mutable std::mutex mu_;  // guards idle_
  std::map<std::string, std::deque<std::unique_ptr<Conn>>> idle_;
};

// What ends a call early. Lives on the call's strand: Fire and the call's own steps never
// run at the same time, and every step checks `fired` after each wait.
struct Abort {
  bool fired = false;
  Conn* conn = nullptr;  // the connection in use, if any
  DialAbort dial;        // the connection being opened, if any

  void Fire() {
    fired = true;
    if (conn) conn->Close();
    dial.Fire();
  }
};

// Marks `conn` as the call's connection for as long as it lives.
class InUse {
 public:
  InUse(Abort& abort, Conn* conn) : abort_(abort) { abort_.conn = conn; }
  ~InUse() { abort_.conn = nullptr; }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  Abort& abort_;
};

// A response whose head has been read; the body is still on the connection.
struct Hop {
  std::unique_ptr<Conn> conn;
  std::unique_ptr<Parser> parser;
  std::string pool_key;
  HttpResponse head;
};

template <class Stream>
Awaitable<ErrorCode> WriteMessage(Stream* stream, RequestMessage* message) {
  auto [ec, n] = co_await http::async_write(*stream, *message, kUseTuple);
  co_return ec;
}

// Reads a response head, skipping interim (1xx) responses.
template <class Stream>
Awaitable<ErrorCode> ReadHead(Stream* stream, beast::flat_buffer* buffer,
                              std::unique_ptr<Parser>* parser, bool head_request) {
  for (;;) {
    *parser = std::make_unique<Parser>();
    Parser& p = **parser;
    p.header_limit(kHeaderLimit);
    p.body_limit(boost::none);
    if (head_request) p.skip(true);
    auto [ec, n] = co_await http::async_read_header(*stream, *buffer, p, kUseTuple);
    if (ec) co_return ec;
    const int status = p.get().result_int();
    if (status < 100 || status >= 200 || status == 101) co_return ec;
  }
}

// Reads the rest of the body, handing each piece to `sink`.
template <class Stream>
Awaitable<Error> ReadBodyFrom(Stream* stream, beast::flat_buffer* buffer, Parser* body_parser,
                              uint64_t limit, std::function<Error(std::string_view)> sink) {
  Parser& parser = *body_parser;
  if (auto length = parser.content_length(); length && limit != 0 && *length > limit) {
    co_return Errorf("response body exceeds %d bytes", limit);
  }
  std::array<char, 16 * 1024> chunk;
  uint64_t total = 0;
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    auto [ec, n] = co_await http::async_read(*stream, *buffer, parser, kUseTuple);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return Errorf("read response body: %s", ec.message());
    const size_t got = chunk.size() - parser.get().body().size;
    total += got;
    if (limit != 0 && total > limit) co_return Errorf("response body exceeds %d bytes", limit);
    if (got != 0) {
      if (auto err = sink(std::string_view(chunk.data(), got))) co_return err;
    }
  }
  parser.get().body().data = nullptr;
  co_return Error();
}

struct Outcome {
  Error err;
  HttpResponse response;
};

// Hands a call's outcome from the client's thread to the caller's coroutine. The caller's
// loop may end as soon as the caller has resumed, so the client's thread keeps nothing of
// it past that point: it holds work on the loop (so that the loop keeps running) until it
// has posted, through the loop's plain executor, a function that owns the caller's
// executor and resumes the caller there; releasing that work is its last touch.
class Handoff {
 public:
  Awaitable<void> Wait() {
    auto self = this;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [self](auto handler) {
          asio::any_io_executor executor = asio::get_associated_executor(handler);
          std::unique_lock lock(self->mu_);
          if (!self->done_) {
            self->loop_ = LoopOf(executor);
            self->work_.emplace(asio::prefer(
                self->loop_ ? asio::any_io_executor(self->loop_->get_executor()) : executor,
                asio::execution::outstanding_work.tracked));
            self->executor_.emplace(std::move(executor));
            self->handler_.emplace(std::move(handler));
            return;
          }
          lock.unlock();
          asio::post(executor, std::move(handler));
        },
        asio::use_awaitable);
  }

  void Complete(Outcome out) {
    asio::io_context* loop = nullptr;
    std::optional<asio::any_io_executor> work;
    std::optional<asio::any_io_executor> executor;
    std::optional<asio::any_completion_handler<void()>> handler;
    {
      std::lock_guard lock(mu_);
      out_ = std::move(out);
      done_ = true;
      loop = loop_;
      // (Boost 1.81's move assignment of any_completion_handler recurses: construct only.)
      if (handler_) handler.emplace(std::move(*handler_));
      if (executor_) executor.emplace(std::move(*executor_));
      if (work_) work.emplace(std::move(*work_));
      handler_.reset();
      executor_.reset();
      work_.reset();
    }
    if (!handler) return;
    // The posted function owns the work on the caller's loop and releases it there. Asio
    // wakes the loop's thread only after releasing the loop's lock, so the handler can run
    // and the loop end while the wake-up is still under way here: this thread keeps a hold
    // of its own until the post has returned. Letting it go touches the loop only under its
    // lock.
    std::optional<asio::any_io_executor> posting = work;
    if (loop == nullptr) {
      auto target = std::move(*executor);
      asio::post(target, [handler = std::move(*handler), work = std::move(work)]() mutable {
        std::move(handler)();
        work.reset();
      });
    } else {
      asio::post(loop->get_executor(),
                 [executor = std::move(*executor), handler = std::move(*handler),
                  work = std::move(work)]() mutable {
                   asio::dispatch(executor, std::move(handler));
                   work.reset();
                 });
    }
    posting.reset();
  }

  Outcome Take() {
    std::lock_guard lock(mu_);
    return std::move(out_);
  }

 private:
  // The io_context under `executor` (plain or a strand, as Spawn and RunSync make them);
  // null for other kinds.
  static asio::io_context* LoopOf(const asio::any_io_executor& executor) {
    using Plain = asio::io_context::executor_type;
    if (auto* plain = executor.target<Plain>()) return &plain->context();
    if (auto* strand = executor.target<asio::strand<Plain>>()) {
      Plain inner = strand->get_inner_executor();
      return &inner.context();
    }
    if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
      asio::any_io_executor inner = strand->get_inner_executor();
      if (auto* plain = inner.target<Plain>()) return &plain->context();
    }
    return nullptr;
  }

  std::mutex mu_;  // guards everything below
  bool done_ = false;
  Outcome out_;
  asio::io_context* loop_ = nullptr;           // the waiting coroutine's loop
  std::optional<asio::any_io_executor> work_;  // keeps that loop running
  std::optional<asio::any_io_executor> executor_;
  std::optional<asio::any_completion_handler<void()>> handler_;
};

}  // namespace

const Error& UseLastResponse() {
  static const Error error = Error::New("use last response");
  return error;
}

const Error& Timeout() {
  static const Error error = Error::New("timeout");
  return error;
}

Error DefaultRedirectPolicy(const HttpRequest&, const std::vector<HttpRequest>& previous) {
  if (previous.size() >= 10) return Error::New("stopped after 10 redirects");
  return Error();
}

class HttpClient::Impl {
 public:
  explicit Impl(HttpClientOptions options)
      : options_(std::move(options)), dialer_(options_.extra_ca_pem) {
    if (options_.clock == nullptr) options_.clock = &SystemClock();
    if (!options_.check_redirect) options_.check_redirect = DefaultRedirectPolicy;
    if (options_.executor) {
      tasks_.emplace(options_.executor);
      return;
    }
    io_ = std::make_unique<asio::io_context>(1);
    work_.emplace(asio::make_work_guard(*io_));
    thread_ = std::thread([io = io_.get()] { io->run(); });
  }

  ~Impl() {
    if (tasks_) {
      pool_.Clear();
      return;  // Stop has run: no task is left
    }
    work_.reset();
    io_->stop();
    if (thread_.get_id() != std::this_thread::get_id()) {
      thread_.join();
      return;
    }
    // The last call let go of the client on the client's own thread, inside the loop: let
    // another thread wait for the loop to unwind before it is freed.
    pool_.Clear();
    std::thread([io = std::move(io_), thread = std::move(thread_)]() mutable {
      thread.join();
      io.reset();
    }).detach();
  }

  // Ends the calls of an executor's client and waits for them; nothing for the own thread.
  void Stop() {
    if (tasks_) tasks_->Stop();
  }
  Awaitable<void> StopAsync() {
    if (tasks_) co_await tasks_->StopAsync();
  }

  // Starts `self`'s part of a call; `handoff` gets its outcome.
  static void Start(std::shared_ptr<Impl> self, Context ctx, HttpRequest req, BodyWriter writer,
                    std::shared_ptr<Handoff> handoff) {
    if (self->tasks_) {
      TaskGroup& tasks = *self->tasks_;
      if (!tasks.Spawn(RunInGroup(std::move(self), std::move(ctx), std::move(req),
                                  std::move(writer), handoff))) {
        handoff->Complete(Outcome{Canceled(), {}});
      }
      return;
    }
    auto strand = asio::make_strand(self->io_->get_executor());
    asio::co_spawn(strand, Run(std::move(self), std::move(ctx), std::move(req), std::move(writer)),
                   [handoff](std::exception_ptr failure, Outcome out) {
                     if (failure && !out.err) out.err = Error::New("http client: call failed");
                     handoff->Complete(std::move(out));
                   });
  }

  size_t IdleConnections() const { return pool_.Size(); }

 private:
  static Awaitable<Outcome> Run(std::shared_ptr<Impl> self, Context ctx, HttpRequest req,
                                BodyWriter writer) {
    Outcome out;
    try {
      out = co_await self->Call(std::move(ctx), std::move(req), std::move(writer));
    } catch (const std::exception& e) {
      out.err = Errorf("http client: %s", e.what());
    }
    self.reset();  // before the caller resumes: see Do
    co_return out;
  }

  // A call as a task of the group: hands its outcome over before it ends, and the group
  // counts it as running until its frame is gone.
  static Awaitable<void> RunInGroup(std::shared_ptr<Impl> self, Context ctx, HttpRequest req,
                                    BodyWriter writer, std::shared_ptr<Handoff> handoff) {
    Outcome out = co_await Run(std::move(self), std::move(ctx), std::move(req), std::move(writer));
    handoff->Complete(std::move(out));
  }

  asio::any_io_executor SocketExecutor() const {
    if (tasks_) return options_.executor;
    return io_->get_executor();
  }

  Awaitable<Outcome> Call(Context ctx, HttpRequest req, BodyWriter writer) {
    if (ctx.Done()) co_return Outcome{ctx.Err(), {}};
    Context call = ctx;
    CancelFunc cancel;
    if (options_.timeout > Duration::zero()) {
      std::tie(call, cancel) = Context::WithTimeout(ctx, *options_.clock, options_.timeout);
    }
    auto abort = std::make_shared<Abort>();
    auto strand = co_await asio::this_coro::executor;
    auto fire = [abort, strand] { asio::post(strand, [abort] { abort->Fire(); }); };
    auto registration = call.OnDone(fire);
    // An executor's client ends its calls when it is stopped.
    std::optional<DoneRegistration> stopping;
    if (tasks_) stopping.emplace(tasks_->context().OnDone(fire));
    Outcome out = co_await Follow(abort.get(), std::move(req), writer);
    registration.Reset();
    if (stopping) stopping->Reset();
    // Whether the call was cut short must be known before cancel() ends `call` anyway.
    const bool cut_short = abort->fired || call.Done();
    cancel();
    if (out.err && cut_short) {
      if (ctx.Done()) {
        out.err = ctx.Err();
      } else if (call.Done()) {
        out.err = TimeoutError(options_.timeout);
      } else {
        out.err = Canceled();  // the client was stopped
      }
    }
    co_return out;
  }

  Awaitable<Outcome> Follow(Abort* abort, HttpRequest req, BodyWriter writer) {
    std::vector<HttpRequest> previous;
    HttpRequest current = std::move(req);
    for (;;) {
      auto hop = co_await RoundTrip(abort, current);
      if (!hop) co_return Outcome{hop.error(), {}};
      auto next =
          RedirectRequest(current, previous.empty() ? current : previous.front(), hop->head);
      if (!next) {
        hop->conn->Close();
        co_return Outcome{next.error(), {}};
      }
      if (*next) {
        previous.push_back(current);
        Error refusal = options_.check_redirect(**next, previous);
        if (!refusal) {
          // The sink is a named local: a temporary made inside the co_await expression is
          // destroyed twice by GCC 12.
          std::function<Error(std::string_view)> drop = [](std::string_view) { return Error(); };
          co_await ReadBody(abort, &*hop, kRedirectBodyLimit, std::move(drop));
          current = std::move(**next);
          continue;
        }
        if (!refusal.Is(UseLastResponse())) {
          hop->conn->Close();
          co_return Outcome{Error::Wrap("redirect", refusal), {}};
        }
      }
      Outcome out;
      out.response = std::move(hop->head);
      std::function<Error(std::string_view)> sink;
      if (writer) {
        sink = [&](std::string_view chunk) { return writer(out.response, chunk); };
      } else {
        sink = [&](std::string_view chunk) {
          out.response.body.append(chunk);
          return Error();
        };
      }
      out.err = co_await ReadBody(abort, &*hop, options_.max_body_bytes, std::move(sink));
      co_return out;
    }
  }

  // Sends one request and reads the head of its response.
  Awaitable<Result<Hop>> RoundTrip(Abort* abort, HttpRequest req) {
    if (abort->fired) co_return Canceled();
    auto endpoint = ParseHttpURL(req.url);
    if (!endpoint) co_return endpoint.error();
    std::string proxy_url;
    if (options_.proxy) {
      proxy_url = options_.proxy(endpoint->tls ? "https" : "http", endpoint->host, endpoint->port);
    }
    std::optional<Proxy> proxy;
    if (!proxy_url.empty()) {
      auto parsed = ParseProxyURL(proxy_url);
      if (!parsed) co_return parsed.error();
      proxy = std::move(*parsed);
    }
    const bool plain_proxy = proxy && !endpoint->tls;
    auto message =
        BuildMessage(req, *endpoint, options_.user_agent, plain_proxy ? &*proxy : nullptr);
    if (!message) co_return message.error();

    Hop hop;
    hop.pool_key = Format("%s|%s|%s", endpoint->tls ? "https" : "http",
                          HostPort(endpoint->host, endpoint->port), proxy_url);
    const bool head_request = req.method == "HEAD";
    for (int attempt = 0;; ++attempt) {
      std::unique_ptr<Conn> conn;
      if (attempt == 0) {
        conn = pool_.Take(hop.pool_key, options_.clock->Now(), options_.idle_timeout);
      }
      const bool reused = conn != nullptr;
      if (!conn) {
        auto dialed = co_await Dial(abort, *endpoint, proxy);
        if (!dialed) co_return dialed.error();
        conn = std::move(*dialed);
      }
      ErrorCode ec;
      bool written = false;
      {
        InUse in_use(*abort, conn.get());
        if (abort->fired) co_return Canceled();
        // (No co_await inside ?: here: GCC 12 miscompiles it.)
        if (conn->tls) {
          ec = co_await WriteMessage(&*conn->tls, &*message);
        } else {
          ec = co_await WriteMessage(&*conn->plain, &*message);
        }
        if (!ec) {
          written = true;
          if (conn->tls) {
            ec = co_await ReadHead(&*conn->tls, &conn->buffer, &hop.parser, head_request);
          } else {
            ec = co_await ReadHead(&*conn->plain, &conn->buffer, &hop.parser, head_request);
          }
        }
      }
      if (ec) {
        const bool nothing_came =
            (!hop.parser || !hop.parser->got_some()) && conn->buffer.size() == 0;
        conn->Close();
        if (reused && nothing_came && IsIdempotent(req) && !abort->fired) continue;
        co_return Errorf(written ? "read response: %s" : "write request: %s", ec.message());
      }
      hop.conn = std::move(conn);
      break;
    }
    auto& message_in = hop.parser->get();
    hop.head.status = message_in.result_int();
    for (const auto& field : message_in) {
      hop.head.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    hop.head.url = req.url;
    co_return hop;
  }

  // Reads the rest of `hop`'s body into `sink`, then keeps the connection for reuse when
  // the exchange ended cleanly, or closes it.
  Awaitable<Error> ReadBody(Abort* abort, Hop* hop, uint64_t limit,
                            std::function<Error(std::string_view)> sink) {
    Conn& conn = *hop->conn;
    Error err;
    {
      InUse in_use(*abort, &conn);
      if (conn.tls) {
        err = co_await ReadBodyFrom(&*conn.tls, &conn.buffer, hop->parser.get(), limit,
                                    std::move(sink));
      } else {
        err = co_await ReadBodyFrom(&*conn.plain, &conn.buffer, hop->parser.get(), limit,
                                    std::move(sink));
      }
    }
    if (!err && !abort->fired && hop->parser->keep_alive() && conn.buffer.size() == 0 &&
        conn.Socket().is_open()) {
      pool_.Put(hop->pool_key, std::move(hop->conn), options_.clock->Now(),
                options_.max_idle_per_host);
    } else {
      conn.Close();
    }
    co_return err;
  }

  // Opens a connection to `endpoint`, through `proxy` when given, with TLS for https.
  Awaitable<Result<std::unique_ptr<Conn>>> Dial(Abort* abort, Endpoint endpoint,
                                                std::optional<Proxy> proxy) {
    std::shared_ptr<ssl::context> tls;
    if (endpoint.tls) {
      auto context = dialer_.TlsContext();
      if (!context) co_return context.error();
      tls = std::move(*context);
    }
    auto conn = std::make_unique<Conn>();
    conn->plain.emplace(SocketExecutor());
    InUse in_use(*abort, conn.get());
    DialRoute route{.host = endpoint.host,
                    .port = endpoint.port,
                    .proxy = std::move(proxy),
                    .tunnel = endpoint.tls};
    if (auto err = co_await dialer_.Connect(&*conn->plain, std::move(route), &abort->dial)) {
      co_return err;
    }
    if (tls) {
      conn->tls.emplace(std::move(*conn->plain), *tls);
      conn->plain.reset();
      if (auto err = co_await Dialer::Handshake(&*conn->tls, endpoint.host, &abort->dial)) {
        co_return err;
      }
    }
    co_return conn;
  }

  HttpClientOptions options_;
  Dialer dialer_;
  // Own-thread mode: the loop and its thread.
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  // Executor mode: the calls in flight.
  std::optional<TaskGroup> tasks_;
  Pool pool_;  // destroyed before the loop it belongs to
  std::thread thread_;
};

HttpClient::HttpClient(HttpClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

HttpClient::~HttpClient() { impl_->Stop(); }

void HttpClient::Stop() { impl_->Stop(); }

Awaitable<void> HttpClient::StopAsync() { return impl_->StopAsync(); }

Awaitable<Result<HttpResponse>> HttpClient::Do(Context ctx, HttpRequest req) {
  return Do(std::move(ctx), std::move(req), BodyWriter());
}

Awaitable<Result<HttpResponse>> HttpClient::Do(Context ctx, HttpRequest req, BodyWriter writer) {
  // Only `impl` is used past this point, so the client may go away during the call; being
  // held here until the caller has resumed, the client's state is normally let go on the
  // caller's side.
  auto impl = impl_;
  auto handoff = std::make_shared<Handoff>();
  Impl::Start(impl, std::move(ctx), std::move(req), std::move(writer), handoff);
  co_await handoff->Wait();
  Outcome out = handoff->Take();
  if (out.err) co_return out.err;
  co_return std::move(out.response);
}

size_t HttpClient::IdleConnections() const { return impl_->IdleConnections(); }

}  // namespace torvik::net
