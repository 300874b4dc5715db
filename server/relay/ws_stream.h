#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/asio.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/result.h"
#include "send_queue.h"

namespace torvik::relay {

// The server side of one WebSocket connection, plain (ws) or over TLS (wss), seen as whole
// messages. Every call is made on executor(), the connection's strand; at most one Read and
// one Write or WriteBatch are outstanding at a time.
//
// The link carries tens of thousands of small messages a second, so reads take in as many
// frames as the socket holds and WriteBatch sends many messages with one write. Control
// frames (pongs, the idle ping, close) go through a slot of their own: a write in progress
// sends them right after its own bytes, and when none is, the stream starts one for them.
// They never interleave with a batch, and the reader never waits for one.
class WsStream {
 public:
  virtual ~WsStream() = default;

  // Looks at the client's upgrade request before it is answered: gets the value of its
  // X-Forwarded-For header (several such headers joined with ","; empty when there is none).
  // An error turns the client away: the answer is 429 Too Many Requests with the error's
  // text, for the one use there is, a cap per client that only the request can name.
  using ForwardedCheck = std::function<Error(std::string_view forwarded_for)>;

  // The TLS handshake, if any, then the WebSocket upgrade. A request that is not a proper
  // upgrade, or that `check` (unless empty) refuses, is answered with a plain HTTP error and
  // fails the call.
  virtual Awaitable<Error> Accept(ForwardedCheck check) = 0;
  // Reads the next message; true for a text message, false for a binary one. Pings are
  // answered within reads. A close from the client is answered and fails the read; a
  // message above the read limit or a breach of the protocol sends a close with the matching
  // code and fails the read. A failed stream stays failed.
  virtual Awaitable<Result<bool>> Read() = 0;
  // How many reads from the socket Reads have made, and whether the last one filled all the
  // room it offered, so that more is probably waiting: tells a flood from a member whose
  // messages are all read as they come.
  virtual uint64_t socket_reads() const = 0;
  virtual bool last_read_filled() const = 0;
  // The payload of the message the last Read returned; valid until the next Read.
  virtual std::span<const uint8_t> Message() const = 0;
  // Writes one message.
  virtual Awaitable<Error> Write(std::string_view data, bool text) = 0;
  // Writes `messages` in order, as frames in one write; they are copied into the stream's
  // buffer before the call first suspends. Once a close frame has been sent, data is dropped
  // without error (the reader ends the connection with its own reason).
  virtual Awaitable<Error> WriteBatch(std::span<const OutMessage> messages) = 0;
  // From now on a client that sends nothing for half the idle timeout is pinged, and one that
  // sends nothing for the whole of it is closed (Read then fails saying so). The set-up has a
  // deadline of its own, so this starts once it is done.
  virtual void WatchIdle() = 0;
  // Closes the socket, making pending operations fail. Idempotent.
  virtual void Close() = 0;
  // Ends the connection telling the client why: a close frame with `code` and `reason`
  // goes out after the write in progress, if any, and then the socket is closed. A client
  // that does not take the frame within the options' close_timeout is closed without it, so
  // the end is bounded. Data written after this call is dropped. After Close it does nothing.
  virtual void CloseWith(uint16_t code, std::string_view reason) = 0;
  virtual asio::any_io_executor executor() = 0;
};

struct WsStreamOptions {
  size_t read_limit = 64 * 1024;
  // The client pings every 25 s; a connection without any incoming data for half of this is
  // pinged once, and closed when it stays silent for all of it.
  std::chrono::seconds idle_timeout{60};
  // How long CloseWith waits for its close frame to go out before closing the socket anyway.
  Duration close_timeout = std::chrono::seconds(2);
};

// `tls` null means plain WebSocket. `socket` must be bound to the connection's strand. The
// idle timeout runs on `clock`, which must outlive the stream. The stream is shared because
// a control frame on its way keeps it alive until the write completes.
std::shared_ptr<WsStream> MakeWsStream(asio::ip::tcp::socket socket,
                                       std::shared_ptr<asio::ssl::context> tls,
                                       const WsStreamOptions& options, Clock& clock);

}  // namespace torvik::relay
