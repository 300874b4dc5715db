#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/result.h"
#include "net/proxy.h"
#include "relay_protocol/messages.h"
#include "relay_protocol/reasons.h"

namespace torvik::tunnel {

// The kind of a WebSocket data message: text carries a JSON control message, binary one IP
// packet.
enum class MessageKind { kText, kBinary };

struct RelayMessage {
  MessageKind kind = MessageKind::kText;
  std::vector<uint8_t> payload;
};

// The largest message the client accepts from a relay. Packets are at most 1500 bytes and
// control messages small; the margin keeps a big "peers" list readable.
inline constexpr size_t kRelayReadLimit = 64 * 1024;

// One WebSocket connection to a room's relay, open after DialRelay returned it.
//
// Contract: one task reads (Read); writes (WriteText, WriteBinary, WriteBinaries,
// WritePing) may come from several tasks and take turns, each going out whole. Every socket
// operation runs on the connection's own strand, so the tasks may live on any executors
// (on the strand itself they cost least). Pings from the relay are answered inside Read. Close may
// come from any thread at any time: it is idempotent, sends no close frame, and makes the pending
// and every later operation fail with "use of closed network connection".
class RelayConnection {
 public:
  class Impl;
  explicit RelayConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~RelayConnection();
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  // The next data message with its kind. A close frame from the relay fails it with
  // "websocket: close <code>[ <reason>]", a RelayRefusal() when the reason is not empty.
  Awaitable<Result<RelayMessage>> Read();
  // A data message that has arrived already, into `into` (whose buffer is reused), without
  // waiting; false when the next one needs a read or is a control frame (Read deals with
  // those). Only on executor().
  bool TryRead(RelayMessage& into);
  Awaitable<Error> WriteText(std::string text);
  Awaitable<Error> WriteBinary(std::vector<uint8_t> packet);
  // Each packet as a binary message of its own, all with one write. The packets must stay
  // as they are until the call completes.
  Awaitable<Error> WriteBinaries(std::span<const std::vector<uint8_t>> packets);
  // A ping control frame with an empty payload. When it cannot be written within
  // `deadline` the connection is closed and the error is "write timeout".
  Awaitable<Error> WritePing(Duration deadline);
  void Close();
  // The connection's strand: tasks that run on it reach the connection directly.
  asio::any_io_executor executor() const;

 private:
  std::shared_ptr<Impl> impl_;
};

using RelayConnectionPtr = std::shared_ptr<RelayConnection>;

struct RelayDialOptions {
  // Measures the set-up bound and the ping deadline.
  Clock* clock = &SystemClock();
  Duration setup_timeout = std::chrono::seconds(20);
  // Chooses the HTTP proxy for the "http" (ws) or "https" (wss) scheme; the default reads
  // the environment once, when the options are made. Loopback relays always go direct.
  net::ProxyFunc proxy = RelayProxyFromEnvironment();
  // Certificates (PEM) trusted besides the system's store. For tests.
  std::string extra_ca_pem;

  // HTTP_PROXY / HTTPS_PROXY / NO_PROXY (or their lower-case forms), with ALL_PROXY
  // standing in for whichever of the first two is unset when it names an HTTP proxy
  // (a socks proxy there is not for us and is ignored).
  static net::ProxyFunc RelayProxyFromEnvironment();
};

struct RelayDialResult {
  RelayConnectionPtr conn;
  // The name under which the relay knows the client ("user" of the auth response).
  std::string user;
};

// The relay's own "no": a refusal during the set-up (the hello's status is not "ok", or an
// "error" instead of "ready"), or a close frame with a reason that ends an open connection
// (the relay ends every session of a room that is paused, code 4001). The errors of both
// keep their texts below and wrap the relay's reason, which RelayReason finds.
const Error& RelayRefusal();
// The relay's reason when `err` is (or wraps) a RelayRefusal; nullopt otherwise.
std::optional<std::string> RelayReason(const Error& err);
// The same reason as the protocol's typed value (kOther when its text is none of the fixed
// ones, which RelayReason still reads); nullopt when `err` is no RelayRefusal.
std::optional<relay_protocol::Reason> RelayRefusalReason(const Error& err);

// Opens a WebSocket connection to `relay_url` (ws or wss, used exactly as given), proves
// the right to the room with `relay_token` and joins room `room_id` under `virtual_ip` (a
// bare address, no prefix length). Succeeds once the relay said "ready". The whole set-up
// (TCP, proxy, TLS, upgrade, hello, auth, join) is bounded by options.setup_timeout and
// ends at once when `ctx` ends; a failed set-up leaves nothing open. Error texts:
//   dial relay: <cause>          connecting, TLS, upgrade, the bound or `ctx` ending
//   send handshake: <cause>      read auth response: <cause>      auth failed: <reason>
//   send join: <cause>           relay error: <reason>            wait for ready: <cause>
// "auth failed" and "relay error" are RelayRefusal()s.
Awaitable<Result<RelayDialResult>> DialRelay(Context ctx, std::string relay_url,
                                             std::string relay_token, std::string room_id,
                                             std::string virtual_ip, RelayDialOptions options = {});

// Reads the next message (text or binary) and decodes its payload into `target`; the read
// error or the decoding error is returned as it is. `target` must outlive the call.
template <class Record>
Awaitable<Error> ReadRelayJSON(RelayConnectionPtr conn, Record* target) {
  auto message = co_await conn->Read();
  if (!message) co_return message.error();
  const auto& bytes = message->payload;
  co_return relay_protocol::DecodeRelayJSON(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), *target);
}

}  // namespace torvik::tunnel
