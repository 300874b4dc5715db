#pragma once

#include <boost/asio/ip/address.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "admission.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/sync.h"
#include "net/client_address.h"
#include "pending_setups.h"
#include "relay_protocol/reasons.h"
#include "replacement_watch.h"
#include "room_registry.h"
#include "token.h"
#include "turn_gate.h"
#include "ws_stream.h"

namespace torvik::relay {

// Why a member's connection ends when another connection takes its address, in its leave
// line and in the close frame it gets. The code is one of the range RFC 6455 leaves to
// applications: no standard code means "superseded", and the ones near it would say that
// the client broke a rule (1008) or that the relay is going away (1001). The client treats
// every close of an open connection alike, as a lost connection that it dials again.
inline constexpr std::string_view kReplacedReason =
    relay_protocol::ReasonText(relay_protocol::Reason::kReplaced);
inline constexpr uint16_t kCloseReplaced = 4000;
// The close code of members that the embedding service turned out (RelayServer::CloseUser,
// CloseRoom); the close reason says why ("room is paused", "removed from the room"), for
// the client's log. Also of the application range: no standard code means "revoked".
inline constexpr uint16_t kCloseRevoked = 4001;

// What every connection of a server shares; owned by the server, which outlives them.
struct ConnectionEnv {
  std::string secret;  // the relay token secret
  Clock* clock = nullptr;
  LogFunc log;
  RoomRegistry* registry = nullptr;
  SendLimits send_limits;
  // From the TCP accept to the join: TLS, upgrade, hello and join must be done by then.
  Duration setup_timeout = std::chrono::seconds(20);
  Admission* admission = nullptr;  // null: every good token is admitted
  TurnGate* turns = nullptr;       // where readers that have used up a turn wait for the next
  ReplacementWatch* replacements = nullptr;
  // Proxies whose X-Forwarded-For names the client, and the count a connection through one
  // is attributed to once its request has done so.
  std::vector<net::AddressRange> trusted_proxies;
  PendingSetUps* pending_setups = nullptr;
};

// One client, from the WebSocket upgrade to its departure:
//
//   set-up   read hello, check the token and ask the admission, write the auth response;
//            read "join", check it against the token, the room's capacity and the member
//            holding its address; ask the admission once more; on success the registry queues
//            "ready" and "peers" for it and "peer_joined" for the others;
//   open     one reader (this task) forwards every binary message as a packet; one writer
//            task sends the member's send queue, everything waiting at once in one write;
//            besides it only the stream's own control frames go out (pongs, close);
//   end      a read or write failure, a protocol violation, a replacement or the server's
//            stop closes the socket; the others are told "peer_left".
//
// Every refusal and departure is logged in one line; tokens never are.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `peer` names the TCP peer in log lines. `proxy` is its address when it is a trusted
  // proxy: the client is then the one its upgrade request's X-Forwarded-For names, log lines
  // name that client, and the set-up slot (HoldSetUpSlot) must be an unattributed one, which
  // the connection attributes to the client. `parent` is the server's context: its end
  // closes the connection.
  Connection(const ConnectionEnv& env, std::shared_ptr<WsStream> stream, std::string peer,
             std::optional<asio::ip::address> proxy, const Context& parent);

  // Serves the connection on the stream's strand until it has ended entirely (the writer
  // included).
  static Awaitable<void> Run(std::shared_ptr<Connection> self);

  // Keeps the connection counted among those in set-up until its set-up ends.
  void HoldSetUpSlot(PendingSetUps::Slot slot) { setup_slot_ = std::move(slot); }

 private:
  Connection(const ConnectionEnv& env, std::shared_ptr<WsStream> stream, std::string peer,
             std::optional<asio::ip::address> proxy, const Context& parent,
             std::pair<Context, CancelFunc> scope);

  Awaitable<void> Serve();
  // The set-up; null when the connection ended during it (already logged).
  Awaitable<std::shared_ptr<Member>> SetUp(Context setup);
  Awaitable<Result<std::string>> ReadText(std::string what);
  // For a connection through a trusted proxy: takes the client from the upgrade request's
  // X-Forwarded-For value and counts the set-up under it; an error when the client is at
  // its cap (logged once a minute).
  Error AttributeToClient(std::string_view forwarded_for);
  static Awaitable<void> WriteLoop(std::shared_ptr<Connection> self);

  // Ends the connection; the first reason given is the one logged. With a close code, the
  // client gets a close frame with that code and the reason before the socket closes.
  void End(std::string_view reason, uint16_t close_code = 0);
  // Notes that this connection took its member's address from another one; warns when two
  // connections keep doing that to each other.
  void WatchReplacement(const Member& member);
  // Closes the stream as End asked, on the strand.
  void CloseStream();
  std::string EndReason(const Error& read_error);

  const ConnectionEnv& env_;
  const std::shared_ptr<WsStream> stream_;
  // The client's address and port for log lines; through a trusted proxy, the client's
  // address and the proxy's ("192.0.2.7 via 127.0.0.1:40312") once the upgrade request is
  // read. Used on the strand only.
  std::string peer_;
  const std::optional<asio::ip::address> proxy_;
  const Context parent_;
  Context ctx_;
  CancelFunc cancel_;
  DoneRegistration close_on_end_;
  PendingSetUps::Slot setup_slot_;
  std::shared_ptr<Member> member_;  // set once joined
  int64_t bandwidth_bps_ = 0;       // the member's rate limit from its token; 0 for none
  Event writer_done_;

  std::mutex mu_;            // guards end_reason_ and close_code_
  std::string end_reason_;   // why End was called, if it was
  uint16_t close_code_ = 0;  // End's close frame for the client; 0 for none
};

}  // namespace torvik::relay
