#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/task.h"
#include "connection.h"
#include "net/client_address.h"
#include "net/listener.h"
#include "pending_setups.h"
#include "room_registry.h"
#include "turn_gate.h"
#include "ws_stream.h"

namespace torvik::relay {

struct RelayServerOptions {
  // HOST:PORT with an IP literal or "localhost" as host; IPv6 in brackets ([::1]:8080).
  // Port 0 lets the system choose.
  std::string listen = "127.0.0.1:8080";
  // Both set: the relay speaks wss with this certificate chain and key (PEM files).
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string secret;  // the relay token secret; required
  // Threads serving connections; 0: one per core. A room's packets take only that room's
  // lock, so rooms are served in parallel.
  int threads = 0;
  // SO_SNDBUF of each connection; 0 keeps the system's autotuning. The kernel's buffer comes
  // before the member's send queue, so a small one makes a slow member lose packets sooner.
  int socket_send_buffer = 0;
  WsStreamOptions stream;
  SendLimits send_limits;
  Duration setup_timeout = std::chrono::seconds(20);
  // Connections still in their set-up, from one client address and in all: one beyond
  // either is closed as soon as it is accepted. Both at least 1. Clients count by
  // net::AddressKey: an IPv6 client by its /64.
  size_t max_setups_per_address = 16;
  size_t max_setups = 1024;
  // Proxies in front of the relay (a TLS proxy, a load balancer). A connection from one of
  // them is the client its upgrade request's X-Forwarded-For names (the rightmost entry that
  // is not itself a trusted proxy): log lines name that client, and it counts against that
  // client's set-up cap once the request is read (the proxy's own address counts nothing,
  // the total does); one over its cap gets 429 Too Many Requests. From any other peer the
  // header is ignored.
  std::vector<net::AddressRange> trusted_proxies;
  // Asked about every token whose signature and expiry are good, before the member joins
  // (Admit) and once more right after (StillAdmitted): an error refuses the member with its
  // text. The embedding service refuses rooms that are paused or gone and members it has
  // turned out. Not owned; must outlive the server. Null: every good token is admitted.
  Admission* admission = nullptr;
};

// "HOST:PORT" as RelayServerOptions::listen reads it.
Result<asio::ip::tcp::endpoint> ParseListenAddress(std::string_view text);
// HOST:PORT, IPv6 hosts in brackets.
std::string FormatEndpoint(const asio::ip::tcp::endpoint& endpoint);
// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses: where tokens sent in the
// clear cannot be read on the way.
bool IsLoopback(const asio::ip::address& address);

// The relay: accepts WebSocket connections and joins them into rooms. Runs on threads of its
// own from Start to Stop. `clock` supplies the set-up deadline and the time tokens expire
// against; it and `log` must outlive the server.
class RelayServer {
 public:
  RelayServer(RelayServerOptions options, Clock& clock, LogFunc log);
  ~RelayServer();  // stops
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Binds, listens and starts serving. Fails when there is no secret, a set-up cap is 0, the
  // address does not parse or cannot be bound, or the TLS files do not load. Call once.
  Error Start();
  // Closes the listener and every connection, and returns once all of them have ended.
  // Idempotent.
  void Stop();

  // The bound address (with the port the system chose when 0 was asked for).
  asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  bool tls() const { return tls_ != nullptr; }
  RoomRegistry::Stats stats() const { return registry_.GetStats(); }
  // True while `user` is joined to any room of this relay.
  bool Online(const std::string& user) const { return registry_.UserOnline(user); }
  size_t MemberCount(const std::string& room) const { return registry_.MemberCount(room); }
  // Close the connections of `user` in `room`, or of everyone in `room`, and return how many
  // there were. Each client gets a close frame with kCloseRevoked and `reason` ("removed
  // from the room", "room is paused"; its first 123 bytes fit in the frame), which its leave
  // line names too. Keeping them from coming back is the admission's part.
  size_t CloseUser(const std::string& room, const std::string& user, std::string_view reason) {
    return registry_.CloseUser(room, user, reason, kCloseRevoked);
  }
  size_t CloseRoom(const std::string& room, std::string_view reason) {
    return registry_.CloseRoom(room, reason, kCloseRevoked);
  }

 private:
  RelayServer(RelayServerOptions options, Clock& clock, LogFunc log,
              std::pair<Context, CancelFunc> scope);
  // Takes one accepted connection: its task, or nullopt when it is closed at once.
  std::optional<Awaitable<void>> Accept(asio::ip::tcp::socket socket);
  bool IsTrustedProxy(const asio::ip::address& address) const;

  const RelayServerOptions options_;
  Clock& clock_;
  const LogFunc log_;
  RoomRegistry registry_;
  std::optional<TurnGate> turns_;  // made at Start, once the number of threads is known
  PendingSetUps pending_setups_;
  ReplacementWatch replacements_;
  ConnectionEnv env_;
  std::shared_ptr<asio::ssl::context> tls_;
  asio::ip::tcp::endpoint endpoint_;

  Context ctx_;  // ends at Stop; every connection's context derives from it
  CancelFunc cancel_;
  std::optional<IoThreads> io_;
  // The accept loop and every connection's task, on io_: gone before io_ is.
  std::optional<net::Listener> listener_;
};

}  // namespace torvik::relay
