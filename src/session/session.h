#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "api/services.h"
#include "base/asio.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/task_group.h"
#include "notify/notifier.h"
#include "room/peer_table.h"

namespace torvik::session {

// How often the room's active status is read back from the service.
inline constexpr Duration kStatusSyncPeriod = 3s;
// How often an active room's heartbeat is sent (the first one at once).
inline constexpr Duration kHeartbeatPeriod = 300s;
// How often the auto-pause checks whether the room has been empty long enough.
inline constexpr Duration kAutoPauseCheckPeriod = 60s;
// How long an active room may stay empty before it is paused.
inline constexpr Duration kAutoPauseDelay = 2h;

// The notice sent when a room is paused for being empty.
inline constexpr std::string_view kAutoPauseTitle = "Автопауза";
inline constexpr std::string_view kAutoPauseBody =
    "Комната приостановлена: нет игроков более 2 часов. Баланс не списывается.";

// Accompanies the room the user is in: keeps the room's active status in step with the
// service, sends its heartbeat while it is active, counts the other peers (as the peer table
// reports them) and pauses a room that has stayed active and empty for kAutoPauseDelay, so
// that an abandoned room stops costing money.
//
// Three tasks run from New until the context given to New ends or Stop is called: the
// auto-pause watcher, the status sync and the heartbeat. Service failures in them are logged
// or retried at the next tick; no task ends because of one.
//
// The auto-pause clock runs while the room is active and nobody else is in it: it starts at
// creation of an active room, when the last peer leaves an active room, and when an empty
// room is activated (by SetActive or by the status sync), and it is cleared when a peer joins
// or SetActive pauses the room.
//
// Every operation is safe from any thread. `mu_` is never held across a service call, a log
// line, a notice or the on_activated hook.
class Session : public room::SessionPeers {
 public:
  struct Deps {
    std::shared_ptr<api::RoomService> rooms;       // GetRoom, Heartbeat, SetActive
    std::shared_ptr<api::BillingService> billing;  // PauseRoom
    std::shared_ptr<notify::Notifier> notifier;    // receives the auto-pause notice
    LogFunc logf;                                  // empty: standard error
    Clock* clock = &SystemClock();
    // Where the three tasks run, each on a strand of its own.
    asio::any_io_executor executor;
    // Called after every successful SetActive(true), and when the status sync finds the room
    // active after it was paused: the room's relay takes sessions again. Optional; called
    // outside the session's lock, and must return at once.
    std::function<void()> on_activated;
  };

  // Creates the session of `room` and starts its tasks, which end when `ctx` ends or at
  // Stop. Fails, starting nothing, when the room, a service, the notifier, the clock or the
  // executor is missing.
  static Result<std::shared_ptr<Session>> New(Context ctx, api::RoomPtr room, Deps deps);

  // Stop(): the tasks use the session until they end.
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Asks the service to activate or pause the room, then records the new state. The
  // service's error is returned unchanged, and then nothing is recorded.
  Awaitable<Error> SetActive(Context ctx, bool active);

  bool Active() const;
  // The other peers in the room, never below 0.
  int PeerCount() const;

  // Another peer is in the room now.
  void OnPeerJoined() override;
  // A peer has left the room.
  void OnPeerLeft() override;

  // Ends the tasks and waits until they have finished; afterwards the session changes
  // nothing by itself. Blocks: call it from outside the loop that runs the tasks (a task
  // uses StopAsync). Idempotent.
  void Stop();
  Awaitable<void> StopAsync();

 private:
  Session(api::RoomPtr room, Deps deps, const Context& ctx);

  void Start();
  // Starts the auto-pause clock when the room is active and empty and it is not running.
  void StartClockIfEmptyLocked();

  static Awaitable<void> WatchAutoPause(Session* self, Ticker ticker);
  static Awaitable<void> SyncStatus(Session* self, Ticker ticker);
  static Awaitable<void> SendHeartbeats(Session* self, Ticker ticker);
  Awaitable<void> SendHeartbeat(Context ctx);
  Awaitable<void> AutoPause(Context ctx);

  const api::RoomPtr room_;
  const Deps deps_;

  mutable std::mutex mu_;  // guards the three fields below
  bool active_;
  int peer_count_ = 0;
  std::optional<TimePoint> empty_at_;  // when the room became active and empty

  // Last, so that it is stopped before anything its tasks use goes away.
  TaskGroup tasks_;
};

}  // namespace torvik::session
