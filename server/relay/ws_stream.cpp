#include "ws_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/format.h"

namespace torvik::relay {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::as_tuple;
using asio::use_awaitable;

// Texts for the log lines that end connections.
Error NetError(const boost::system::error_code& ec) {
  if (ec == websocket::error::closed || ec == asio::error::eof ||
      ec == asio::error::connection_reset) {
    return Error::New("connection closed by the client");
  }
  return Error::New(ec.message());
}

template <class NextLayer>
class BeastWsStream : public WsStream {
 public:
  template <class... Args>
  BeastWsStream(const WsStreamOptions& options, std::shared_ptr<asio::ssl::context> tls,
                Args&&... args)
      : read_limit_(options.read_limit), tls_(std::move(tls)), ws_(std::forward<Args>(args)...) {
    ws_.read_message_max(options.read_limit);
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = websocket::stream_base::none();  // the set-up deadline rules
    timeout.idle_timeout = options.idle_timeout;
    timeout.keep_alive_pings = true;
    ws_.set_option(timeout);
  }

  Awaitable<Error> Accept() override {
    if constexpr (!std::is_same_v<NextLayer, beast::tcp_stream>) {
      auto [ec] = co_await ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                            as_tuple(use_awaitable));
      if (ec) co_return Errorf("TLS handshake: %s", ec.message());
    }
    auto [ec] = co_await ws_.async_accept(as_tuple(use_awaitable));
    if (ec) co_return Errorf("websocket upgrade: %s", ec.message());
    co_return Error();
  }

  Awaitable<Result<bool>> Read() override {
    buffer_.clear();
    auto [ec, size] = co_await ws_.async_read(buffer_, as_tuple(use_awaitable));
    if (ec == websocket::error::message_too_big) {
      co_return Errorf("message larger than %d bytes", read_limit_);
    }
    if (ec) co_return NetError(ec);
    co_return ws_.got_text();
  }

  std::span<const uint8_t> Message() const override {
    auto data = buffer_.data();
    return {static_cast<const uint8_t*>(data.data()), data.size()};
  }

  Awaitable<Error> Write(std::string_view data, bool text) override {
    ws_.text(text);
    auto [ec, size] =
        co_await ws_.async_write(asio::buffer(data.data(), data.size()), as_tuple(use_awaitable));
    if (ec) co_return NetError(ec);
    co_return Error();
  }

  void Close() override { beast::get_lowest_layer(ws_).close(); }

  asio::any_io_executor executor() override { return ws_.get_executor(); }

 private:
  const size_t read_limit_;
  std::shared_ptr<asio::ssl::context> tls_;  // null for plain WebSocket; outlives ws_
  websocket::stream<NextLayer> ws_;
  beast::flat_buffer buffer_;  // the last message read
};

}  // namespace

std::unique_ptr<WsStream> MakeWsStream(asio::ip::tcp::socket socket,
                                       std::shared_ptr<asio::ssl::context> tls,
                                       const WsStreamOptions& options) {
  if (!tls) {
    return std::make_unique<BeastWsStream<beast::tcp_stream>>(options, nullptr, std::move(socket));
  }
  asio::ssl::context& context = *tls;
  return std::make_unique<BeastWsStream<beast::ssl_stream<beast::tcp_stream>>>(
      options, std::move(tls), beast::tcp_stream(std::move(socket)), context);
}

}  // namespace torvik::relay
