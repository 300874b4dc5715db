#include "ws_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <optional>
#include <type_traits>
#include <vector>

#include "base/format.h"
#include "base/waiter.h"
#include "net/tls_stream.h"
#include "net/ws_frames.h"

namespace torvik::relay {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace ws = net::ws;
using asio::as_tuple;
using asio::use_awaitable;
using asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// Room offered to each read: a burst of packet frames comes in with one system call. Every
// member holds this much even when idle, so it is half a turn's bytes, not more.
constexpr size_t kReadChunk = 32 * 1024;
// The upgrade request's header may be no longer than this.
constexpr size_t kMaxRequestHeader = 8 * 1024;
// Pongs are dropped while this much control data already waits: a client that pings and
// does not read gets no more of them (a pong may answer only the latest ping).
constexpr size_t kMaxPendingControl = 4 * 1024;

bool ClosedByClient(const ErrorCode& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == ssl::error::stream_truncated || ec == http::error::end_of_stream;
}

// Texts for the log lines that end connections.
Error NetError(const ErrorCode& ec) {
  if (ClosedByClient(ec)) return Error::New("connection closed by the client");
  return Error::New(ec.message());
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

asio::const_buffer Buffer(const ws::FrameWriter& frames) {
  return asio::buffer(frames.data().data(), frames.size());
}

// 16 random bytes in base64, as RFC 6455 asks of a client.
bool IsHandshakeKey(std::string_view key) {
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (char c : key.substr(0, 22)) {
    const bool base64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!base64) return false;
  }
  return true;
}

// Why an upgrade request is refused, and the HTTP answer it gets.
struct Refusal {
  int status = 0;  // 0: not refused
  const char* phrase = "";
  std::string text;

  std::string Response() const {
    const std::string body = text + "\n";
    // 426 names the version we speak, as RFC 6455 asks.
    return Format(
        "HTTP/1.1 %d %s\r\nConnection: close\r\nContent-Type: text/plain\r\n%sContent-Length: "
        "%d\r\n\r\n%s",
        status, phrase, status == 426 ? "Sec-WebSocket-Version: 13\r\n" : "", body.size(), body);
  }
};

Refusal BadRequest(std::string text) { return {400, "Bad Request", std::move(text)}; }
Refusal TooManyRequests(std::string text) { return {429, "Too Many Requests", std::move(text)}; }
Refusal UpgradeRequired(std::string text) { return {426, "Upgrade Required", std::move(text)}; }

Refusal CheckUpgrade(const http::request<http::empty_body>& request) {
  if (request.version() < 11) return BadRequest("not HTTP/1.1");
  if (request.method() != http::verb::get) return BadRequest("not a GET request");
  if (!http::token_list(request[http::field::upgrade]).exists("websocket")) {
    return UpgradeRequired("no \"Upgrade: websocket\" header");
  }
  if (!http::token_list(request[http::field::connection]).exists("upgrade")) {
    return BadRequest("no \"upgrade\" in the Connection header");
  }
  if (request[http::field::sec_websocket_version] != "13") {
    return UpgradeRequired("unsupported Sec-WebSocket-Version");
  }
  if (!IsHandshakeKey(request[http::field::sec_websocket_key])) {
    return BadRequest("missing or malformed Sec-WebSocket-Key");
  }
  return {};
}

// Every X-Forwarded-For header of `request`, in order, joined as one list.
std::string ForwardedFor(const http::request<http::empty_body>& request) {
  std::string joined;
  auto [begin, end] = request.equal_range("X-Forwarded-For");
  for (auto it = begin; it != end; ++it) {
    if (!joined.empty()) joined += ',';
    joined.append(it->value().data(), it->value().size());
  }
  return joined;
}

// Stream is tcp::socket for ws and net::TlsStream for wss.
template <class Stream>
class FramedWsStream final : public WsStream,
                             public std::enable_shared_from_this<FramedWsStream<Stream>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Stream, tcp::socket>;

  template <class... Args>
  FramedWsStream(const WsStreamOptions& options, Clock& clock, std::shared_ptr<ssl::context> tls,
                 Args&&... args)
      : read_limit_(options.read_limit),
        idle_timeout_(options.idle_timeout),
        close_timeout_(options.close_timeout),
        clock_(clock),
        tls_(std::move(tls)),
        stream_(std::forward<Args>(args)...),
        reader_(ws::Role::kServer, options.read_limit) {}

  ~FramedWsStream() override {
    if (idle_timer_) idle_timer_->Stop();
    if (close_timer_) close_timer_->Stop();
  }

  Awaitable<Error> Accept(ForwardedCheck check) override {
    if constexpr (kTls) {
      auto [ec] =
          co_await stream_.async_handshake(ssl::stream_base::server, as_tuple(use_awaitable));
      if (ec) co_return Errorf("TLS handshake: %s", ec.message());
    }
    beast::flat_buffer buffer(2 * kMaxRequestHeader);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxRequestHeader);
    auto [ec, size] = co_await http::async_read(stream_, buffer, parser, as_tuple(use_awaitable));
    if (ec && (closed_ || ClosedByClient(ec))) {
      co_return Errorf("websocket upgrade: %s", NetError(ec));
    }
    Refusal refusal =
        ec ? BadRequest(Format("bad request: %s", ec.message())) : CheckUpgrade(parser.get());
    if (refusal.status == 0 && check) {
      if (auto err = check(ForwardedFor(parser.get()))) refusal = TooManyRequests(err.Text());
    }
    if (refusal.status != 0) {
      (void)co_await WriteRaw(refusal.Response());
      co_return Errorf("websocket upgrade: %s", refusal.text);
    }
    const std::string response = Format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
        "Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n",
        ws::AcceptKey(parser.get()[http::field::sec_websocket_key]));
    if (auto err = co_await WriteRaw(response)) co_return Errorf("websocket upgrade: %s", err);
    // A client may send its first frames right behind the request.
    const auto rest = buffer.cdata();
    reader_.Feed({static_cast<const uint8_t*>(rest.data()), rest.size()});
    co_return Error();
  }

  Awaitable<Result<bool>> Read() override {
    if (read_error_) co_return read_error_;
    for (;;) {
      auto next = reader_.Next();
      if (!next) {
        read_error_ = co_await Refuse(next.error());
        co_return read_error_;
      }
      std::optional<ws::Message> message = *next;
      if (message) {
        if (message->opcode == ws::Opcode::kText || message->opcode == ws::Opcode::kBinary) {
          message_ = message->payload;
          co_return message->opcode == ws::Opcode::kText;
        }
        if (message->opcode == ws::Opcode::kClose) {
          co_await SendClose(ws::kCloseNormal, "");
          read_error_ = Error::New("connection closed by the client");
          co_return read_error_;
        }
        if (message->opcode == ws::Opcode::kPing && control_.size() < kMaxPendingControl) {
          SendControl(ws::Opcode::kPong, message->payload);
        }
        continue;  // pongs need nothing
      }
      if (closed_) {
        read_error_ = ClosedError();
        co_return read_error_;
      }
      const auto room = reader_.Prepare(kReadChunk);
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(room.data(), room.size()),
                                                      as_tuple(use_awaitable));
      if (ec) {
        read_error_ = closed_ ? ClosedError() : NetError(ec);
        co_return read_error_;
      }
      reader_.Commit(n);
      ++socket_reads_;
      last_read_filled_ = n == room.size();
      last_data_ = clock_.Now();
    }
  }

  uint64_t socket_reads() const override { return socket_reads_; }
  bool last_read_filled() const override { return last_read_filled_; }
  std::span<const uint8_t> Message() const override { return message_; }

  Awaitable<Error> Write(std::string_view data, bool text) override {
    batch_.clear();
    batch_.Append(text ? ws::Opcode::kText : ws::Opcode::kBinary, Bytes(data));
    co_return co_await WriteBatchFrames();
  }

  Awaitable<Error> WriteBatch(std::span<const OutMessage> messages) override {
    batch_.clear();
    for (const auto& message : messages) {
      batch_.Append(message.text ? ws::Opcode::kText : ws::Opcode::kBinary, Bytes(*message.data));
    }
    co_return co_await WriteBatchFrames();
  }

  void WatchIdle() override {
    if (closed_ || idle_timeout_ <= Duration::zero()) return;
    last_data_ = clock_.Now();
    ArmIdleTimer(idle_timeout_ / 2);
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (idle_timer_) idle_timer_->Stop();
    if (close_timer_) close_timer_->Stop();
    ErrorCode ignored;
    stream_.lowest_layer().close(ignored);
  }

  void CloseWith(uint16_t code, std::string_view reason) override {
    // A close frame of ours is already on its way: the socket closes once it is out (or
    // on its timer). Closing now would cut that frame off and lose its reason.
    if (closed_ || close_when_written_) return;
    if (close_sent_ || write_error_) {
      // The client has had its close frame, or nothing more reaches it.
      Close();
      return;
    }
    close_sent_ = true;
    close_when_written_ = true;
    control_.AppendClose(code, reason);
    std::weak_ptr<FramedWsStream> weak = this->weak_from_this();
    asio::any_io_executor executor = stream_.get_executor();
    close_timer_ = clock_.AfterFunc(close_timeout_, [weak, executor] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->Close();
      });
    });
    StartControlWrite();
  }

  asio::any_io_executor executor() override { return stream_.get_executor(); }

 private:
  // Why operations fail once the stream was closed on this side.
  Error ClosedError() const {
    return idle_error_ ? idle_error_ : Error::New("connection closed by the relay");
  }

  Awaitable<Error> WriteRaw(std::string text) {
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(text), as_tuple(use_awaitable));
    if (ec) co_return NetError(ec);
    co_return Error();
  }

  // A frame the client should not have sent: the close tells it why, the error says it in
  // the log.
  Awaitable<Error> Refuse(Error err) {
    const uint16_t code = ws::FrameReader::CloseCodeOf(err);
    co_await SendClose(code, err.Text());
    if (code == ws::kCloseTooBig) co_return Errorf("message larger than %d bytes", read_limit_);
    co_return Errorf("protocol error: %s", err);
  }

  // Sends a close frame (once) and waits until it is out or the socket has failed: bounded,
  // since a stuck write ends with the idle timeout or the connection's end.
  Awaitable<void> SendClose(uint16_t code, std::string reason) {
    if (!close_sent_ && !closed_ && !write_error_) {
      close_sent_ = true;
      control_.AppendClose(code, reason);
      StartControlWrite();
    }
    co_await WriteIdle();
  }

  void SendControl(ws::Opcode opcode, std::span<const uint8_t> payload) {
    if (close_sent_ || closed_ || write_error_) return;
    control_.Append(opcode, payload);
    StartControlWrite();
  }

  // Writes the waiting control frames unless a write is in progress, which sends them when
  // its own bytes are out. Keeps the stream alive until the write completes.
  void StartControlWrite() {
    if (writing_ || control_.empty()) return;
    writing_ = true;
    std::swap(control_, control_out_);
    asio::async_write(stream_, Buffer(control_out_),
                      [self = this->shared_from_this()](const ErrorCode& ec, size_t) {
                        self->control_out_.clear();
                        if (!ec && !self->control_.empty()) {
                          self->writing_ = false;
                          self->StartControlWrite();
                          return;
                        }
                        self->WriteDone(ec);
                      });
  }

  // The frames in batch_ in one write, then any control frames that came meanwhile.
  Awaitable<Error> WriteBatchFrames() {
    co_await WriteIdle();
    if (write_error_) co_return write_error_;
    if (closed_) co_return ClosedError();
    if (close_sent_) co_return Error();  // the reader ends the connection with its reason
    writing_ = true;
    auto [batch_ec, written] =
        co_await asio::async_write(stream_, Buffer(batch_), as_tuple(use_awaitable));
    ErrorCode ec = batch_ec;
    while (!ec && !control_.empty()) {
      std::swap(control_, control_out_);
      auto [control_ec, n] =
          co_await asio::async_write(stream_, Buffer(control_out_), as_tuple(use_awaitable));
      control_out_.clear();
      ec = control_ec;
    }
    WriteDone(ec);
    if (ec) co_return write_error_;
    co_return Error();
  }

  void WriteDone(const ErrorCode& ec) {
    if (ec && !write_error_) write_error_ = closed_ ? ClosedError() : NetError(ec);
    if (write_error_) control_.clear();
    writing_ = false;
    if (close_when_written_) Close();
    auto waiters = std::move(idle_waiters_);
    idle_waiters_.clear();
    for (auto& waiter : waiters) waiter->Wake();
  }

  // Waits until no write is in progress.
  Awaitable<void> WriteIdle() {
    while (writing_) {
      auto waiter = Waiter::Create();
      idle_waiters_.push_back(waiter);
      co_await waiter->Wait();
    }
  }

  void ArmIdleTimer(Duration delay) {
    std::weak_ptr<FramedWsStream> weak = this->weak_from_this();
    asio::any_io_executor executor = stream_.get_executor();
    idle_timer_ = clock_.AfterFunc(delay, [weak, executor] {
      asio::post(executor, [weak] {
        if (auto self = weak.lock()) self->CheckIdle();
      });
    });
  }

  // Checks only when the timer is due, so that reads cost no more than a clock reading.
  void CheckIdle() {
    if (closed_) return;
    const Duration idle = clock_.Now() - last_data_;
    if (idle >= idle_timeout_) {
      idle_error_ = Errorf("no data from the client for %s", idle_timeout_);
      Close();
      return;
    }
    if (idle >= idle_timeout_ / 2) {
      if (pinged_for_ != last_data_) {  // one ping for each silence
        pinged_for_ = last_data_;
        SendControl(ws::Opcode::kPing, {});
      }
      ArmIdleTimer(idle_timeout_ - idle);
      return;
    }
    ArmIdleTimer(idle_timeout_ / 2 - idle);
  }

  const size_t read_limit_;
  const Duration idle_timeout_;
  const Duration close_timeout_;
  Clock& clock_;
  std::shared_ptr<ssl::context> tls_;  // null for plain WebSocket; outlives stream_
  Stream stream_;

  // Everything below is used on the strand only.
  bool closed_ = false;

  ws::FrameReader reader_;
  uint64_t socket_reads_ = 0;
  bool last_read_filled_ = false;
  std::span<const uint8_t> message_;  // the last message read
  Error read_error_;                  // once set, every Read returns it

  ws::FrameWriter batch_{ws::Role::kServer};        // the data frames of the current write
  ws::FrameWriter control_{ws::Role::kServer};      // control frames waiting to go
  ws::FrameWriter control_out_{ws::Role::kServer};  // control frames being written
  bool writing_ = false;                            // a write is in progress
  bool close_sent_ = false;                  // a close frame is queued or out: nothing follows it
  bool close_when_written_ = false;          // CloseWith: the socket closes once its frame is out
  std::shared_ptr<ClockTimer> close_timer_;  // bounds CloseWith's wait for its frame
  Error write_error_;                        // once set, every write returns it
  std::vector<std::shared_ptr<Waiter>> idle_waiters_;  // waiting for writing_ to clear

  TimePoint last_data_{};   // when the last bytes came in
  TimePoint pinged_for_{};  // the last_data_ of the silence the last ping was sent for
  std::shared_ptr<ClockTimer> idle_timer_;
  Error idle_error_;  // set when the idle timeout closed the stream
};

}  // namespace

std::shared_ptr<WsStream> MakeWsStream(tcp::socket socket, std::shared_ptr<ssl::context> tls,
                                       const WsStreamOptions& options, Clock& clock) {
  if (!tls) {
    return std::make_shared<FramedWsStream<tcp::socket>>(options, clock, nullptr,
                                                         std::move(socket));
  }
  ssl::context& context = *tls;
  return std::make_shared<FramedWsStream<net::TlsStream>>(options, clock, std::move(tls),
                                                          std::move(socket), context);
}

}  // namespace torvik::relay
