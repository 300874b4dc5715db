#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/async_mutex.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/task_group.h"
#include "core/peer_notices.h"
#include "core/records.h"
#include "room/peer_table.h"
#include "session/session.h"
#include "telemetry/tracker.h"

namespace torvik::core {

// A room as the interface sees it.
RoomInfo ToRoomInfo(const api::Room& room);

// The room the user is in: the current room, the owner flag, the cancel function of the
// room's tunnel, the room's Session with the cancel function of its context, and the room's
// peer table, which reports to that Session. Entering a room installs a fresh peer table;
// what the previous table reports after that is dropped, so nothing of an old room reaches
// the interface once a switch is done.
//
// A Session must be stopped before it is dropped (its destructor blocks): the transitions
// that replace or clear it cancel its context and hand it back, and the caller ends it with
// `co_await session->StopAsync()`.
//
// Room entries, leaving and sign-out run one at a time under the app's transition mutex:
// the methods that change the room take its guard as proof (checked). The fields are also
// read by status polling and the room's tasks, so each is read and written under a lock:
//   - `mu_` guards the room fields and the pending invite; held only to copy or set them;
//   - `table_mu_` guards the current table and its generation. It is held shared while a
//     peer event of the current table is handed to the interface (so a switch, which takes
//     it exclusively, waits for that to end), and is taken before the log's lock and the
//     event sink's. `mu_` and `table_mu_` are never held together.
class RoomController {
 public:
  struct Hooks {
    // Sends a named event to the interface; each value is one compact JSON text.
    std::function<void(const std::string& name, const std::vector<std::string>& json_values)> emit;
    // Shows a toast. Must return at once.
    std::function<void(const std::string& title, const std::string& body)> toast;
    // Whether the main window is on screen: events go to it then, toasts otherwise.
    std::function<bool()> window_visible;
    telemetry::Tracker* tracker = nullptr;
    LogFunc logf;
    Clock* clock = &SystemClock();
    // Where the room's tasks run.
    asio::any_io_executor executor;
    // Pings the peers of each table.
    std::shared_ptr<room::Pinger> pinger;
  };

  // The Session of a room and the cancel function of its context.
  struct RoomSession {
    std::shared_ptr<session::Session> session;
    CancelFunc cancel;
  };
  // What a room entry leaves behind: the new room's table, and the Session it replaced
  // (its context cancelled already), which the caller stops.
  struct Entered {
    std::shared_ptr<room::PeerTable> table;
    std::shared_ptr<session::Session> replaced;
  };

  RoomController(Hooks hooks, AsyncMutex& transitions, std::string pending_invite);
  ~RoomController();  // Stop()
  RoomController(const RoomController&) = delete;
  RoomController& operator=(const RoomController&) = delete;

  // --- transitions (the caller holds the transition mutex) ----------------------------

  // Ends the previous room's tunnel and makes `room` the current room, with the owner flag,
  // the cancel function of its tunnel (if one runs) and a fresh, empty peer table, which
  // it returns for the room's tasks. `session` replaces the current Session (whose
  // context is cancelled and which is returned); nullopt keeps it (a move to another relay
  // node). Either way the new table reports to the Session that is current afterwards.
  Entered Enter(const AsyncMutex::Guard& transition, api::RoomPtr room, bool is_owner,
                std::optional<CancelFunc> tunnel, std::optional<RoomSession> session);
  // Ends the running tunnel and the Session's context and forgets the room, the owner flag
  // and the Session, which it returns for the caller to stop; the peer table stays as it is
  // (the interface still shows it).
  std::shared_ptr<session::Session> Clear(const AsyncMutex::Guard& transition);
  // Replaces the record of the current room (same room, new properties); the tunnel keeps
  // the record it was started with.
  void UpdateCurrentRoom(const AsyncMutex::Guard& transition, api::RoomPtr room);

  // --- reads --------------------------------------------------------------------------

  api::RoomPtr CurrentRoom() const;
  bool IsOwner() const;
  // The Session of the current room; null outside a room.
  std::shared_ptr<session::Session> Session() const;
  // Whether the current room's tunnel runs (its context exists).
  bool HasTunnel() const;
  // The current room as the interface sees it; null outside a room.
  std::shared_ptr<RoomInfo> GetCurrentRoom() const;
  // The current table's entries, online first, then by address text.
  std::vector<PeerInfo> CollectPeers() const;
  std::shared_ptr<room::PeerTable> Peers() const;
  // The invite the process was started with, or the latest one a later start handed over;
  // once, "" afterwards.
  std::string TakePendingInvite();
  // Replaces the pending invite with one a later start of the program handed over.
  void SetPendingInvite(std::string invite);

  // Starts a task of the room (ping task, member preload, tunnel run); false once stopped.
  bool Spawn(Awaitable<void> task) { return tasks_.Spawn(std::move(task)); }

  // The relay's peer notices, as bound calls: they act on the current table.
  void PeerJoinedEvent(const std::string& address, const std::string& username);
  void PeerLeftEvent(const std::string& address);

  // Ends the tunnel, the Session and every task of the room, and waits for them. Blocks:
  // call it from outside the room's loop. Idempotent.
  void Stop();

 private:
  class TableEvents;

  // A new table whose events carry `generation`, bounded by `network`, the room's (none
  // outside a room).
  std::shared_ptr<room::PeerTable> NewTable(uint64_t generation,
                                            std::optional<room::RoomNetwork> network);
  // Hands a notice of the table of `generation` to the interface, unless that table has
  // been replaced.
  void Deliver(uint64_t generation, const std::optional<PeerNotice>& notice);
  void CheckHeld(const AsyncMutex::Guard& transition) const;

  const Hooks hooks_;
  AsyncMutex& transitions_;
  // The room's tasks (the session's, the ping task, the member preload) once rooms start
  // them here.
  TaskGroup tasks_;

  mutable std::shared_mutex table_mu_;  // guards the two fields below
  std::shared_ptr<room::PeerTable> peers_;
  uint64_t generation_ = 0;

  mutable std::mutex mu_;  // guards the fields below
  api::RoomPtr current_room_;
  bool is_room_owner_ = false;
  std::optional<CancelFunc> tun_cancel_;  // stops the running tunnel of the current room
  std::optional<RoomSession> sess_;       // the current room's Session
  std::string pending_invite_;
};

}  // namespace torvik::core
