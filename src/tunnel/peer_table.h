#pragma once

#include <cstdint>
#include <functional>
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
#include "core/records.h"
#include "telemetry/tracker.h"
#include "tunnel/ping.h"

namespace torvik::tunnel {

// How often the ping task pings every peer.
inline constexpr Duration kPingPeriod = 5s;

// The peer callbacks of the room's Session: the table tells it how many peers come and go.
class SessionPeers {
 public:
  virtual ~SessionPeers() = default;
  virtual void OnPeerJoined() = 0;
  virtual void OnPeerLeft() = 0;
};

// What the table calls out to; App fills it once. Every member may be left empty.
struct PeerTableHooks {
  // Sends a named event to the interface; each value is one compact JSON text.
  std::function<void(const std::string& name, const std::vector<std::string>& json_values)> emit;
  // Shows a toast notification. Must return at once (start the toast on a task of its own).
  std::function<void(const std::string& title, const std::string& body)> toast;
  // Whether the main window is on screen: events go to it then, toasts otherwise.
  std::function<bool()> window_visible;
  telemetry::Tracker* tracker = nullptr;
  LogFunc logf;
  Clock* clock = &SystemClock();
  // Used by PingAllPeers.
  std::shared_ptr<Pinger> pinger;
};

// A table entry.
struct PeerEntry {
  core::PeerInfo info;
  int pingFails = 0;  // ping timeouts in a row since the last answer
};

// The peers of the current room, keyed by virtual address exactly as it arrived.
//
// Rooms and cancellation: every operation that a room's tasks perform takes that room's
// context and checks it while holding the table's write lock. A room switch cancels the
// old room's context before it resets the table under that lock, so once the switch has
// happened nothing of the old room changes the table, and no Session call follows. Session
// calls, events, toasts and telemetry happen after the lock is released; log lines may be
// written under it (the log's lock is always taken after the table's).
class PeerTable {
 public:
  explicit PeerTable(PeerTableHooks hooks);

  // --- room switches -------------------------------------------------------------------

  // Installs an empty table; returns its generation, which PreloadMembers checks.
  uint64_t Reset();
  // The Session the table reports to (nullptr: none). App keeps it in step with its own.
  void SetSession(std::shared_ptr<SessionPeers> session);
  // The user's own entry: online, `username`, empty RTT, keyed by the address of
  // `virtual_ip` (a CIDR text), replacing any entry there. False when it does not parse.
  bool AddSelf(std::string_view virtual_ip, const std::string& username);
  // Offline entries for the room's members that have a parseable virtual IP and whose
  // address is not in the table yet, in the order given; nothing once the table of
  // `generation` has been replaced. Returns how many were added.
  size_t PreloadMembers(uint64_t generation, const std::vector<api::RoomMember>& members);

  // --- the relay's control messages ----------------------------------------------------

  // Acts on one text message of the relay of the room of `room_ctx`: "peers",
  // "peer_joined" and "peer_left"; anything else, and anything that does not decode, is
  // dropped silently. `self_address` is the user's own address in the room ("" when
  // unknown): a "peer_left" for it is ignored.
  void HandleTunnelControl(const Context& room_ctx, std::string_view self_address,
                           std::string_view message);

  // A peer came in: a fresh online entry (replacing any), Session.OnPeerJoined, and a
  // "peer:joined" event or a toast.
  void PeerJoinedEvent(const std::string& address, const std::string& username);
  // A peer went away: its entry turns offline, Session.OnPeerLeft (also for an unknown
  // address), and a "peer:left" event or a toast when the peer was known by name.
  void PeerLeftEvent(const std::string& address);

  // --- pings and status ----------------------------------------------------------------

  // Applies one ping result ("<1ms", "12ms", "timeout", "?") to the entry of `address`,
  // unless `room_ctx` has ended.
  void RecordPing(const Context& room_ctx, const std::string& address, const std::string& rtt);

  // Every entry, online ones first, each group by address text in ascending byte order.
  std::vector<core::PeerInfo> CollectPeers();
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

  // Both return false when `room_ctx` had ended and nothing was done.
  bool Join(const Context& room_ctx, const std::string& address, const std::string& username);
  bool Leave(const Context& room_ctx, const std::string& address);
  void Notify(const char* event, const std::string& address, const std::string& username,
              const std::string& title, const std::string& body);
  void Track(const char* event);
  Awaitable<void> PingPass(Context room_ctx, std::string self_address);
  Awaitable<void> PingOne(Context room_ctx, std::string address, std::shared_ptr<PassState> pass);

  const PeerTableHooks hooks_;
  mutable std::shared_mutex peersMu_;  // guards the fields below
  std::map<std::string, PeerEntry> peers_;
  uint64_t generation_ = 0;
  std::shared_ptr<SessionPeers> session_;
};

// The value of the "peer:joined" and "peer:left" events: {"ip":...,"username":...}.
std::string PeerEventJSON(std::string_view address, std::string_view username);

}  // namespace torvik::tunnel
