#include "tunnel/relay_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <deque>
#include <functional>
#include <optional>

#include "base/executor.h"
#include "base/format.h"
#include "net/dialer.h"
#include "net/http.h"
#include "net/socket_tuning.h"
#include "net/tls_stream.h"
#include "net/ws_frames.h"

namespace torvik::tunnel {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Room for each read from the relay: a busy tunnel brings dozens of packets per read.
constexpr size_t kReadChunk = 64 * 1024;

const Error& ClosedError() {
  static const Error error = Error::New("use of closed network connection");
  return error;
}

// `text` wrapping the relay's `reason` as a refusal.
Error Refused(std::string text, const std::string& reason) {
  return Error::WithCause(std::move(text), Error::WithCause(reason, RelayRefusal()));
}

const Error& WriteTimeoutError() {
  static const Error error = Error::New("write timeout");
  return error;
}

using net::EqualFold;

// Where a relay URL points.
struct Target {
  bool tls = false;
  std::string host;  // without brackets: for resolving, SNI and certificate checks
  uint16_t port = 0;
  std::string host_header;  // host and port as the URL spells them
  std::string resource;     // path and query, sent unchanged
};

Result<Target> ParseRelayURL(const std::string& text) {
  static const Error malformed = Error::New("malformed ws or wss URL");
  auto parsed = urls::parse_uri(text);
  if (!parsed) return malformed;
  urls::url_view url = *parsed;
  Target target;
  if (EqualFold(url.scheme(), "ws")) {
    target.port = 80;
  } else if (EqualFold(url.scheme(), "wss")) {
    target.tls = true;
    target.port = 443;
  } else {
    return malformed;
  }
  target.host = url.host_address();
  if (target.host.empty()) return malformed;
  if (url.has_port() && !url.port().empty()) {
    target.port = url.port_number();
    if (target.port == 0) return malformed;
  }
  target.host_header = url.encoded_host_and_port();
  target.resource = url.encoded_path();
  if (target.resource.empty()) target.resource = "/";
  if (url.has_query()) target.resource += "?" + std::string(url.encoded_query());
  return target;
}

using ProxyTarget = net::ProxyEndpoint;

}  // namespace

// The state shared by the connection's operations. Every member below the strand is used on
// the strand only.
class RelayConnection::Impl : public std::enable_shared_from_this<Impl> {
 public:
  struct ReadOutcome {
    Error err;
    RelayMessage message;
  };

  Impl(asio::strand<asio::any_io_executor> strand, Clock& clock)
      : strand_(std::move(strand)), clock_(clock) {}
  virtual ~Impl() = default;

  // TCP (through `proxy` when set), TLS for wss, and the upgrade.
  virtual Awaitable<Error> Connect(Target target, std::optional<ProxyTarget> proxy) = 0;
  virtual Awaitable<ReadOutcome> Read() = 0;
  virtual bool TakeBuffered(RelayMessage& into) = 0;
  virtual Awaitable<Error> Write(MessageKind kind, std::vector<uint8_t> bytes) = 0;
  virtual Awaitable<Error> WriteBinaries(std::span<const std::vector<uint8_t>> packets) = 0;
  virtual Awaitable<Error> Ping(Duration deadline) = 0;
  virtual void CloseNow() = 0;

  // Runs `op` (an Impl member coroutine) on the strand and resumes the caller on its own
  // executor; the operation keeps the connection alive until it ends. A caller that runs
  // on the strand already (the tunnel's pumps do) calls straight through.
  template <class T, class... Args>
  Awaitable<T> OnStrand(Awaitable<T> (Impl::*op)(Args...), std::type_identity_t<Args>... args) {
    if (strand_.running_in_this_thread()) {
      co_return co_await Run<T, Args...>(shared_from_this(), op, std::move(args)...);
    }
    co_return co_await asio::co_spawn(
        strand_, Run<T, Args...>(shared_from_this(), op, std::move(args)...), asio::use_awaitable);
  }

  void PostClose() {
    asio::post(strand_, [self = shared_from_this()] { self->CloseNow(); });
  }
  // Closes the connection if its set-up is still running (the set-up bound or the
  // caller's context ended).
  void AbortSetup() {
    asio::post(strand_, [self = shared_from_this()] {
      if (self->setting_up_) self->CloseNow();
    });
  }
  // Ends the set-up; false when the connection was closed meanwhile.
  Awaitable<bool> FinishSetup() {
    setting_up_ = false;
    co_return !closed_;
  }

  asio::strand<asio::any_io_executor> strand_;

 protected:
  template <class T, class... Args>
  static Awaitable<T> Run(std::shared_ptr<Impl> self, Awaitable<T> (Impl::*op)(Args...),
                          Args... args) {
    co_return co_await ((*self).*op)(std::move(args)...);
  }

  // Frames of one write never mix with another's: writers (the pump, the keepalive ping,
  // the pong the reader owes) take turns. False once the connection is closed.
  Awaitable<bool> LockWrite() {
    while (writing_ && !closed_) {
      auto turn =
          std::make_shared<asio::steady_timer>(strand_, asio::steady_timer::time_point::max());
      write_waiters_.push_back(turn);
      (void)co_await turn->async_wait(kUseTuple);  // woken by cancel
    }
    if (closed_) co_return false;
    writing_ = true;
    co_return true;
  }
  void UnlockWrite() {
    writing_ = false;
    WakeNextWriter();
  }
  void WakeNextWriter() {
    if (write_waiters_.empty()) return;
    write_waiters_.front()->cancel();
    write_waiters_.pop_front();
  }
  void WakeAllWriters() {
    while (!write_waiters_.empty()) WakeNextWriter();
  }

  Clock& clock_;
  bool closed_ = false;
  bool setting_up_ = true;
  uint64_t ping_id_ = 0;
  bool ping_pending_ = false;
  bool ping_timed_out_ = false;
  bool writing_ = false;
  std::deque<std::shared_ptr<asio::steady_timer>> write_waiters_;
};

namespace {

using net::ws::FrameReader;
using net::ws::FrameWriter;
using net::ws::Opcode;
using net::ws::Role;

// What a writer puts into the frame buffer.
using Fill = std::function<void(FrameWriter&)>;

// Stops the timer when the scope that started it ends, however it ends.
struct StoppedOnExit {
  std::shared_ptr<ClockTimer> timer;
  ~StoppedOnExit() { Stop(); }
  void Stop() {
    if (timer) timer->Stop();
  }
};

// WebSocket over TCP or TLS. Beast's HTTP layer does the upgrade; the frames are ours, so
// that a burst of packets leaves in one write and many arrive with one read.
template <class NextLayer>
class StreamImpl final : public RelayConnection::Impl {
 public:
  static constexpr bool kTls = !std::is_same_v<NextLayer, tcp::socket>;

  StreamImpl(asio::strand<asio::any_io_executor> strand, Clock& clock,
             std::shared_ptr<ssl::context> tls)
      : Impl(std::move(strand), clock), tls_(std::move(tls)), stream_(MakeStream()) {}

  // A ws relay behind a proxy is reached through a CONNECT tunnel too: a plain proxy would
  // not pass the upgrade on.
  Awaitable<Error> Connect(Target target, std::optional<ProxyTarget> proxy) override {
    if (closed_) co_return ClosedError();
    tcp::socket& socket = beast::get_lowest_layer(stream_);
    net::DialRoute route{
        .host = target.host, .port = target.port, .proxy = std::move(proxy), .tunnel = true};
    Error err = co_await net::Dialer().Connect(&socket, std::move(route), &dial_abort_);
    if (closed_) co_return ClosedError();
    if (err) co_return err;
    net::TuneTunnelSocket(socket);
    if constexpr (kTls) {
      err = co_await net::Dialer::Handshake(&stream_, target.host, &dial_abort_);
      if (closed_) co_return ClosedError();
      if (err) co_return err;
    }
    co_return co_await Upgrade(target);
  }

  Awaitable<ReadOutcome> Read() override {
    for (;;) {
      if (closed_) co_return ReadOutcome{ClosedError(), {}};
      auto next = TakeHeld();
      if (!next) {
        // The stream cannot be trusted any further: say why and hang up.
        co_await SendClose(FrameReader::CloseCodeOf(next.error()), next.error().Text());
        CloseNow();
        co_return ReadOutcome{Errorf("websocket: %s", next.error()), {}};
      }
      if (const auto& message = *next) {
        switch (message->opcode) {
          case Opcode::kText:
          case Opcode::kBinary: {
            ReadOutcome out;
            out.message.kind =
                message->opcode == Opcode::kText ? MessageKind::kText : MessageKind::kBinary;
            out.message.payload.assign(message->payload.begin(), message->payload.end());
            co_return out;
          }
          case Opcode::kPing: {
            std::vector<uint8_t> payload(message->payload.begin(), message->payload.end());
            Fill pong = [&payload](FrameWriter& frames) { frames.Append(Opcode::kPong, payload); };
            (void)co_await WriteInTurn(std::move(pong));
            continue;
          }
          case Opcode::kClose: {
            const auto reason = net::ws::ParseClosePayload(message->payload);
            co_await SendClose(reason.code == 1005 ? net::ws::kCloseNormal : reason.code, "");
            CloseNow();
            if (reason.reason.empty()) {
              co_return ReadOutcome{Errorf("websocket: close %d", int(reason.code)), {}};
            }
            co_return ReadOutcome{
                Refused(Format("websocket: close %d %s", int(reason.code), reason.reason),
                        reason.reason),
                {}};
          }
          default:
            continue;  // a pong
        }
      }
      auto room = reader_.Prepare(kReadChunk);
      auto [ec, n] =
          co_await stream_.async_read_some(asio::buffer(room.data(), room.size()), kUseTuple);
      // Bytes that arrived stand even when a close came right after them.
      reader_.Commit(n);
      if (ec && n == 0) co_return ReadOutcome{closed_ ? ClosedError() : StreamError(ec), {}};
    }
  }

  bool TakeBuffered(RelayMessage& into) override {
    if (closed_ || held_error_ || held_frame_) return false;
    auto next = reader_.Next();
    if (!next) {
      held_error_ = next.error();  // for Read to act on
      return false;
    }
    if (!*next) return false;
    const auto& message = **next;
    if (message.opcode != Opcode::kText && message.opcode != Opcode::kBinary) {
      held_frame_.emplace(message.opcode,
                          std::vector<uint8_t>(message.payload.begin(), message.payload.end()));
      return false;
    }
    into.kind = message.opcode == Opcode::kText ? MessageKind::kText : MessageKind::kBinary;
    into.payload.assign(message.payload.begin(), message.payload.end());
    return true;
  }

  Awaitable<Error> Write(MessageKind kind, std::vector<uint8_t> bytes) override {
    const Opcode opcode = kind == MessageKind::kText ? Opcode::kText : Opcode::kBinary;
    Fill fill = [opcode, &bytes](FrameWriter& frames) { frames.Append(opcode, bytes); };
    co_return co_await WriteInTurn(std::move(fill));
  }

  Awaitable<Error> WriteBinaries(std::span<const std::vector<uint8_t>> packets) override {
    Fill fill = [packets](FrameWriter& frames) {
      for (const auto& packet : packets) frames.Append(Opcode::kBinary, packet);
    };
    co_return co_await WriteInTurn(std::move(fill));
  }

  Awaitable<Error> Ping(Duration deadline) override {
    if (closed_) co_return ClosedError();
    const uint64_t id = ++ping_id_;
    ping_pending_ = true;
    ping_timed_out_ = false;
    // A ping that cannot leave within the deadline means a dead path: close the socket,
    // which also ends the stuck write it waits behind. The clock's thread never holds the
    // connection: it only posts to the strand, and the connection is looked up there. The
    // timer is stopped when this operation ends, however it ends (a frame destroyed with its
    // loop included), and the operation keeps the connection alive until then.
    StoppedOnExit timer{clock_.AfterFunc(deadline, [weak = weak_from_this(), strand = strand_, id] {
      asio::post(strand, [weak, id] {
        auto self = weak.lock();
        if (!self) return;
        auto* impl = static_cast<StreamImpl*>(self.get());
        if (impl->ping_pending_ && impl->ping_id_ == id) {
          impl->ping_timed_out_ = true;
          impl->CloseNow();
        }
      });
    })};
    Fill ping = [](FrameWriter& frames) { frames.Append(Opcode::kPing, {}); };
    Error err = co_await WriteInTurn(std::move(ping));
    ping_pending_ = false;
    timer.Stop();
    // The deadline may have closed the connection while the last bytes were leaving: then
    // the ping still counts as late, or the caller would learn of the close only later.
    if (ping_timed_out_) co_return WriteTimeoutError();
    co_return err;
  }

  void CloseNow() override {
    closed_ = true;
    dial_abort_.Fire();
    ErrorCode ignored;
    beast::get_lowest_layer(stream_).close(ignored);
    WakeAllWriters();
  }

 private:
  // What TakeBuffered came across and left for Read, else the reader's next message.
  Result<std::optional<net::ws::Message>> TakeHeld() {
    if (held_error_) {
      Error err = std::move(*held_error_);
      held_error_.reset();
      return err;
    }
    if (held_frame_) {
      held_bytes_ = std::move(held_frame_->second);
      const Opcode opcode = held_frame_->first;
      held_frame_.reset();
      return std::optional<net::ws::Message>(net::ws::Message{opcode, held_bytes_});
    }
    return reader_.Next();
  }

  NextLayer MakeStream() {
    if constexpr (kTls) {
      return NextLayer(strand_, *tls_);
    } else {
      return NextLayer(strand_);
    }
  }

  // Writes what writer_ holds; the caller holds the write turn.
  Awaitable<Error> Flush() {
    auto [ec, size] = co_await asio::async_write(
        stream_, asio::buffer(writer_.data().data(), writer_.size()), kUseTuple);
    writer_.clear();
    if (ec) co_return closed_ ? ClosedError() : StreamError(ec);
    co_return Error();
  }

  // A close frame, best effort: the connection ends right after it anyway.
  Awaitable<void> SendClose(uint16_t code, std::string reason) {
    Fill fill = [code, &reason](FrameWriter& frames) { frames.AppendClose(code, reason); };
    (void)co_await WriteInTurn(std::move(fill));
  }

  // Writes what `fill` puts into the frame buffer, in one go, once it is this writer's
  // turn; "use of closed network connection" when the connection closed first. Callers pass
  // a named Fill: GCC 12 destroys a lambda turned into a temporary inside a co_await
  // expression twice.
  Awaitable<Error> WriteInTurn(Fill fill) {
    if (!co_await LockWrite()) co_return ClosedError();
    writer_.clear();
    fill(writer_);
    Error err = co_await Flush();
    UnlockWrite();
    co_return err;
  }

  Error StreamError(const ErrorCode& ec) const {
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return Error::New("unexpected EOF");
    }
    return Error::New(ec.message());
  }

  // The opening handshake of RFC 6455 as a client. Bytes the relay sent right after its
  // answer belong to the first frames.
  Awaitable<Error> Upgrade(Target target) {
    const std::string key = net::ws::NewHandshakeKey();
    http::request<http::empty_body> request{http::verb::get, target.resource, 11};
    request.set(http::field::host, target.host_header);
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::sec_websocket_key, key);
    request.set(http::field::sec_websocket_version, "13");
    auto [write_ec, written] = co_await http::async_write(stream_, request, kUseTuple);
    if (closed_) co_return ClosedError();
    if (write_ec) co_return Errorf("websocket handshake: %s", write_ec.message());

    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // only the head matters: anything else is refused below
    auto [read_ec, read] = co_await http::async_read_header(stream_, buffer, parser, kUseTuple);
    if (closed_) co_return ClosedError();
    if (read_ec) co_return Errorf("websocket handshake: %s", read_ec.message());
    const auto& response = parser.get();
    if (response.result_int() != 101) {
      co_return Errorf("bad handshake: status %d", response.result_int());
    }
    if (!EqualFold(response[http::field::upgrade], "websocket")) {
      co_return Error::New("websocket handshake: bad Upgrade header");
    }
    if (!HasToken(response[http::field::connection], "upgrade")) {
      co_return Error::New("websocket handshake: bad Connection header");
    }
    if (response[http::field::sec_websocket_accept] != net::ws::AcceptKey(key)) {
      co_return Error::New("websocket handshake: bad Sec-WebSocket-Accept header");
    }
    const auto rest = buffer.cdata();
    reader_.Feed({static_cast<const uint8_t*>(rest.data()), rest.size()});
    co_return Error();
  }

  // Whether a comma-separated header value lists `token` (letter case aside).
  static bool HasToken(std::string_view value, std::string_view token) {
    while (!value.empty()) {
      const size_t comma = value.find(',');
      std::string_view item = value.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (EqualFold(item, token)) return true;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
    return false;
  }

  std::shared_ptr<ssl::context> tls_;  // outlives stream_
  NextLayer stream_;
  FrameReader reader_{Role::kClient, kRelayReadLimit};
  FrameWriter writer_{Role::kClient};
  std::optional<Error> held_error_;
  std::optional<std::pair<Opcode, std::vector<uint8_t>>> held_frame_;
  std::vector<uint8_t> held_bytes_;
  net::DialAbort dial_abort_;  // fired by CloseNow, so that a close ends the set-up
};

using PlainImpl = StreamImpl<tcp::socket>;
using TlsImpl = StreamImpl<net::TlsStream>;

}  // namespace

RelayConnection::~RelayConnection() { Close(); }

Awaitable<Result<RelayMessage>> RelayConnection::Read() {
  auto outcome = co_await impl_->OnStrand(&Impl::Read);
  if (outcome.err) co_return outcome.err;
  co_return std::move(outcome.message);
}

Awaitable<Error> RelayConnection::WriteText(std::string text) {
  co_return co_await impl_->OnStrand(&Impl::Write, MessageKind::kText,
                                     std::vector<uint8_t>(text.begin(), text.end()));
}

Awaitable<Error> RelayConnection::WriteBinary(std::vector<uint8_t> packet) {
  co_return co_await impl_->OnStrand(&Impl::Write, MessageKind::kBinary, std::move(packet));
}

Awaitable<Error> RelayConnection::WriteBinaries(std::span<const std::vector<uint8_t>> packets) {
  co_return co_await impl_->OnStrand(&Impl::WriteBinaries, packets);
}

asio::any_io_executor RelayConnection::executor() const { return impl_->strand_; }

bool RelayConnection::TryRead(RelayMessage& into) {
  if (!impl_->strand_.running_in_this_thread()) return false;
  return impl_->TakeBuffered(into);
}

Awaitable<Error> RelayConnection::WritePing(Duration deadline) {
  co_return co_await impl_->OnStrand(&Impl::Ping, deadline);
}

void RelayConnection::Close() { impl_->PostClose(); }

net::ProxyFunc RelayDialOptions::RelayProxyFromEnvironment() {
  auto settings = net::ProxySettings::FromEnvironment();
  const std::string all = net::GetEnvAny("ALL_PROXY", "all_proxy");
  const bool http_proxy = !all.empty() && (all.find("://") == std::string::npos ||
                                           EqualFold(all.substr(0, 7), "http://"));
  if (http_proxy) {
    if (settings.http_proxy.empty()) settings.http_proxy = all;
    if (settings.https_proxy.empty()) settings.https_proxy = all;
  }
  return net::ProxyFromSettings(std::move(settings));
}

const Error& RelayRefusal() {
  static const Error sentinel = Error::New("refused by the relay");
  return sentinel;
}

std::optional<std::string> RelayReason(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (e.Cause() == RelayRefusal()) return e.Text();
  }
  return std::nullopt;
}

std::optional<relay_protocol::Reason> RelayRefusalReason(const Error& err) {
  auto text = RelayReason(err);
  if (!text) return std::nullopt;
  return relay_protocol::ParseReason(*text);
}

Awaitable<Result<RelayDialResult>> DialRelay(Context ctx, std::string relay_url,
                                             std::string relay_token, std::string room_id,
                                             std::string virtual_ip, RelayDialOptions options) {
  auto [setup, cancel_setup] = Context::WithTimeout(ctx, *options.clock, options.setup_timeout);
  struct EndSetup {
    CancelFunc cancel;
    ~EndSetup() { cancel(); }  // stops the deadline timer
  } end_setup{cancel_setup};
  // Once the set-up context has ended, its error is what stopped the failing step.
  auto cause = [&s = setup](const Error& err) { return s.Done() ? s.Err() : err; };

  if (setup.Done()) co_return Errorf("dial relay: %w", setup.Err());
  auto target = ParseRelayURL(relay_url);
  if (!target) co_return Errorf("dial relay: %w", target.error());
  std::optional<ProxyTarget> proxy;
  if (options.proxy) {
    std::string proxy_url =
        options.proxy(target->tls ? "https" : "http", target->host, target->port);
    if (!proxy_url.empty()) {
      auto parsed = net::ParseProxyURL(proxy_url);
      if (!parsed) co_return Errorf("dial relay: %w", parsed.error());
      proxy = std::move(*parsed);
    }
  }

  // The connection lives on the caller's strand when it has one: the tunnel's pumps then
  // reach it without handing each packet to another thread.
  auto caller = co_await asio::this_coro::executor;
  const auto* caller_strand = caller.target<asio::strand<asio::any_io_executor>>();
  auto strand = caller_strand ? *caller_strand : asio::make_strand(PoolExecutor(std::move(caller)));
  std::shared_ptr<RelayConnection::Impl> impl;
  if (target->tls) {
    auto tls = net::Dialer(options.extra_ca_pem).TlsContext();
    if (!tls) co_return Errorf("dial relay: %w", tls.error());
    impl = std::make_shared<TlsImpl>(strand, *options.clock, std::move(*tls));
  } else {
    impl = std::make_shared<PlainImpl>(strand, *options.clock, nullptr);
  }
  // Dropping `conn` on any way out below closes the socket.
  auto conn = std::make_shared<RelayConnection>(impl);
  auto abort = setup.OnDone([impl] { impl->AbortSetup(); });

  if (auto err = co_await impl->OnStrand(&RelayConnection::Impl::Connect, std::move(*target),
                                         std::move(proxy))) {
    co_return Errorf("dial relay: %w", cause(err));
  }
  if (auto err = co_await conn->WriteText(relay_protocol::EncodeHello(relay_token))) {
    co_return Errorf("send handshake: %w", cause(err));
  }
  relay_protocol::AuthResponse auth;
  if (auto err = co_await ReadRelayJSON(conn, &auth)) {
    co_return Errorf("read auth response: %w", cause(err));
  }
  if (auth.Status != "ok") co_return Refused("auth failed: " + auth.Reason, auth.Reason);
  if (auto err = co_await conn->WriteText(relay_protocol::EncodeJoin(virtual_ip, room_id))) {
    co_return Errorf("send join: %w", cause(err));
  }
  for (;;) {
    relay_protocol::SetupReply reply;
    if (auto err = co_await ReadRelayJSON(conn, &reply)) {
      co_return Errorf("wait for ready: %w", cause(err));
    }
    if (reply.Type == "error") co_return Refused("relay error: " + reply.Reason, reply.Reason);
    if (reply.Type == "ready") break;
  }
  if (!co_await impl->OnStrand(&RelayConnection::Impl::FinishSetup)) {
    co_return Errorf("wait for ready: %w", cause(ClosedError()));
  }
  abort.Reset();
  co_return RelayDialResult{std::move(conn), std::move(auth.User)};
}

}  // namespace torvik::tunnel
