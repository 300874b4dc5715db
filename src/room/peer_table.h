#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/asio.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "room/ping.h"
#include "room/room_network.h"
#include "telemetry/tracker.h"

namespace torvik::room {

// How often the ping task pings every peer.
inline constexpr Duration kPingPeriod = 5s;

// The peer callbacks of the room's Session: the table tells it how many peers come and go.
class SessionPeers {
 public:
  virtual ~SessionPeers() = default;
  virtual void OnPeerJoined() = 0;
  virtual void OnPeerLeft() = 0;
};

// What a table reports of its peers, for whoever shows them (the application turns these into the
// interface's events and notices). Called on the thread that made the change, after the
// table's lock is released; must return at once and must not call back into the table.
class PeerEvents {
 public:
  virtual ~PeerEvents() = default;
  // A peer came in (also again, replacing its entry). `username` as the relay sent it.
  virtual void PeerJoined(const std::string& address, const std::string& username) = 0;
  // A peer went away. `username` is that of its entry; "" when the address was unknown.
  virtual void PeerLeft(const std::string& address, const std::string& username) = 0;
  // The number of entries changed to `count` (entries stay when peers leave: only new
  // addresses change it).
  virtual void PeerCountChanged(size_t count) = 0;
};

// What the table calls out to; the owner fills it once. Every member may be left empty.
struct PeerTableHooks {
  std::shared_ptr<PeerEvents> events;
  telemetry::Tracker* tracker = nullptr;
  LogFunc logf;
  Clock* clock = &SystemClock();
  // Used by PingAllPeers.
  std::shared_ptr<Pinger> pinger;
};

// One peer as the table holds it.
struct PeerInfo {
  std::string Username;
  std::string IP;   // virtual IPv4 address
  std::string RTT;  // last round-trip time as shown to the user
  bool Online = false;
};

// A table entry.
struct PeerEntry {
  PeerInfo info;
  int pingFails = 0;  // ping timeouts in a row since the last answer
};

// The peers of one room, keyed by virtual address exactly as it arrived. A room switch
// replaces the whole table; the old one is left to the old room's tasks.
//
// The room's network bounds the table: with one, it holds only member addresses of that
// network (RoomNetwork::IsHost, one text per address), and so never more entries than the
// network has hosts (HostCount), however many a relay announces; the pings of every pass
// stay as bounded. Announcements of other addresses, departures included, are ignored: no
// entry, no log line of their own, no Session call, no event, no telemetry; the first one
// is logged once per table. Without a network (a room that has no tunnel) addresses are not
// limited.
//
// Rooms and cancellation: every operation that a room's tasks perform takes that room's
// context and checks it while holding the table's write lock. A room switch cancels the
// old room's context, so once the switch has happened nothing of the old room changes the
// table, and no Session call follows. Session calls, events and telemetry happen after the
// lock is released; log lines may be written under it (the log's lock is always taken
// after the table's).
class PeerTable {
 public:
  explicit PeerTable(PeerTableHooks hooks, std::optional<RoomNetwork> network = std::nullopt);

  // --- setting up a room ---------------------------------------------------------------

  // The Session the table reports to (nullptr: none). The owner keeps it in step with its own.
  void SetSession(std::shared_ptr<SessionPeers> session);
  // The user's own entry: online, `username`, empty RTT, keyed by the address of
  // `virtual_ip` (a CIDR text), replacing any entry there. False when it does not parse or
  // the table refuses the address.
  bool AddSelf(std::string_view virtual_ip, const std::string& username);
  // Offline entries for the room's members that have a parseable virtual IP and whose
  // address is not in the table yet and admitted by it, in the order given. Returns how
  // many were added.
  size_t PreloadMembers(const std::vector<api::RoomMember>& members);

  // --- the relay's control messages ----------------------------------------------------

  // Acts on one text message of the relay of the room of `room_ctx`: "peers",
  // "peer_joined" and "peer_left"; anything else, and anything that does not decode, is
  // dropped silently. `self_address` is the user's own address in the room ("" when
  // unknown): a "peer_left" for it is ignored.
  void HandleTunnelControl(const Context& room_ctx, std::string_view self_address,
                           std::string_view message);

  // A peer came in: a fresh online entry (replacing any), Session.OnPeerJoined and
  // PeerEvents.PeerJoined. For the client's own callers (the interface's test notice): the
  // address is taken as given, outside the room's network too; the relay's announcements
  // go through HandleTunnelControl, which checks them.
  void PeerJoinedEvent(const std::string& address, const std::string& username);
  // A peer went away: its entry turns offline; Session.OnPeerLeft and PeerEvents.PeerLeft
  // (also for an unknown address). Unchecked like PeerJoinedEvent.
  void PeerLeftEvent(const std::string& address);

  // --- pings and status ----------------------------------------------------------------

  // Applies one ping result ("<1ms", "12ms", "timeout", "?") to the entry of `address`,
  // unless `room_ctx` has ended.
  void RecordPing(const Context& room_ctx, const std::string& address, const std::string& rtt);

  // Every entry, online ones first, each group by address text in ascending byte order.
  std::vector<PeerInfo> CollectPeers();
  size_t Size() const;
  std::optional<PeerEntry> Find(const std::string& address) const;

  // The lost relay connection of the room of `room_ctx`: every online entry turns offline
  // (the user's own too) and the Session hears one OnPeerLeft per entry. Returns that
  // number; 0 and no change once `room_ctx` has ended.
  int OnTunnelDisconnect(const Context& room_ctx);

  // The ping task of a room: one pass at once, then one every 5 s until `room_ctx` ends.
  // A pass pings every entry but `self_address` in parallel and records the results.
  // Must run on a strand (Spawn) or a single-threaded loop.
  Awaitable<void> PingAllPeers(Context room_ctx, std::string self_address);

 private:
  struct PassState;
  // True when the table has a network and `address` is no member address of it; the first
  // refusal is logged. Needs no lock: the network never changes. Logs, so it may be called
  // with the table's lock held but not before taking it.
  bool Refuses(const std::string& address);
  // Both take the address as given (callers check relay input first) and return false
  // when `room_ctx` had ended and nothing was done.
  bool Join(const Context& room_ctx, const std::string& address, const std::string& username);
  bool Leave(const Context& room_ctx, const std::string& address);
  // Tells PeerEvents of a new entry count, when `count` differs from `before`.
  void CountChanged(size_t before, size_t count);
  void Track(const char* event);
  Awaitable<void> PingPass(Context room_ctx, std::string self_address);
  Awaitable<void> PingOne(Context room_ctx, std::string address, std::shared_ptr<PassState> pass);

  const PeerTableHooks hooks_;
  const std::optional<RoomNetwork> network_;
  std::atomic<bool> logged_refusal_{false};
  mutable std::shared_mutex peers_mu_;  // guards the fields below
  std::map<std::string, PeerEntry> peers_;
  std::shared_ptr<SessionPeers> session_;
};

}  // namespace torvik::room
