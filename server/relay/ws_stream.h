#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/asio.h"
#include "base/error.h"
#include "base/result.h"

namespace torvik::relay {

// The server side of one WebSocket connection, plain (ws) or over TLS (wss), seen as whole
// messages. Every call is made on executor(), the connection's strand; at most one read and
// one write are outstanding at a time. Pings from the client are answered within reads.
class WsStream {
 public:
  virtual ~WsStream() = default;

  // The TLS handshake, if any, then the WebSocket upgrade.
  virtual Awaitable<Error> Accept() = 0;
  // Reads the next message; true for a text message, false for a binary one. Messages above
  // the read limit fail the read.
  virtual Awaitable<Result<bool>> Read() = 0;
  // The payload of the message the last Read returned; valid until the next Read.
  virtual std::span<const uint8_t> Message() const = 0;
  // Writes one message. `data` must stay valid until the write has completed.
  virtual Awaitable<Error> Write(std::string_view data, bool text) = 0;
  // Closes the socket, making pending operations fail. Idempotent.
  virtual void Close() = 0;
  virtual asio::any_io_executor executor() = 0;
};

struct WsStreamOptions {
  size_t read_limit = 64 * 1024;
  // The client pings every 25 s; a connection without any incoming data for this long is
  // pinged once and then closed.
  std::chrono::seconds idle_timeout{60};
};

// `tls` null means plain WebSocket. `socket` must be bound to the connection's strand.
std::unique_ptr<WsStream> MakeWsStream(asio::ip::tcp::socket socket,
                                       std::shared_ptr<asio::ssl::context> tls,
                                       const WsStreamOptions& options);

}  // namespace torvik::relay
