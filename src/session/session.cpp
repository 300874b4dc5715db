/*
 * Implements Session. New checks the dependencies, fills in a default logger when none is given,
 * builds the session and spawns three coroutines on the task group. The coroutines and the public
 * calls share active_, peer_count_ and empty_at_ under mu_; no lock scope here contains an await.
 * WatchAutoPause turns an old enough empty_at_ into AutoPause, SyncStatus overwrites active_ with
 * the service's answer, and SendHeartbeats reports an active room. Each loop returns once its
 * ticker reports that the context has ended.
 */
#include "session/session.h"

#include <utility>

namespace torvik::session {
namespace {

// The process's standard logger: stamped lines on standard error.
LogFunc StandardLog() {
  // One logger, built on first use, serves every session created without a log function, and it
  // always runs on the system clock, whatever clock the session is given.
  static Logger logger(SystemClock());
  return logger.Func();
}

// Reports only the first missing part in this order; an empty Error means every part is present.
Error MissingDependency(const api::RoomPtr& room, const Session::Deps& deps) {
  if (!room) return Error::New("new session: no room");
  if (!deps.rooms) return Error::New("new session: no room service");
  if (!deps.billing) return Error::New("new session: no billing service");
  if (!deps.notifier) return Error::New("new session: no notifier");
  if (!deps.clock) return Error::New("new session: no clock");
  if (!deps.executor) return Error::New("new session: no executor");
  return Error();
}

}  // namespace

Result<std::shared_ptr<Session>> Session::New(Context ctx, api::RoomPtr room, Deps deps) {
  if (auto err = MissingDependency(room, deps)) return err;
  // Filled in before the move, because deps_ is const inside the session.
  if (!deps.logf) deps.logf = StandardLog();
  // The constructor is private, so plain new is used; Start runs only after construction, so no
  // task sees a half-built session.
  std::shared_ptr<Session> session(new Session(std::move(room), std::move(deps), ctx));
  session->Start();
  return session;
}

Session::Session(api::RoomPtr room, Deps deps, const Context& ctx)
    : room_(std::move(room)),
      deps_(std::move(deps)),
      active_(room_->Active),
      tasks_(deps_.executor, ctx) {
  if (active_) empty_at_ = deps_.clock->Now();
}

Session::~Session() { Stop(); }

void Session::Start() {
  deps_.logf("session: started room=%s active=%v", room_->ID, active_);
  // The periods count from creation, whenever each task gets to run.
  Clock& clock = *deps_.clock;
  tasks_.Spawn(WatchAutoPause(this, Ticker(clock, kAutoPauseCheckPeriod)));
  tasks_.Spawn(SyncStatus(this, Ticker(clock, kStatusSyncPeriod)));
  tasks_.Spawn(SendHeartbeats(this, Ticker(clock, kHeartbeatPeriod)));
}

void Session::Stop() { tasks_.Stop(); }

Awaitable<void> Session::StopAsync() { co_await tasks_.StopAsync(); }

void Session::StartClockIfEmptyLocked() {
  // Keeps a running clock untouched: SyncStatus calls this every 3 s, and restarting the clock
  // each time would push the deadline back by 3 s per tick, so it would never come due.
  if (active_ && peer_count_ == 0 && !empty_at_) empty_at_ = deps_.clock->Now();
}

Awaitable<Error> Session::SetActive(Context ctx, bool active) {
  // The service is asked first; on failure neither active_ nor the clock changes.
  auto result = co_await deps_.rooms->SetActive(std::move(ctx), room_->ID, active);
  if (!result.ok()) co_return result.error();
  {
    std::lock_guard lock(mu_);
    active_ = active;
    if (active) {
      StartClockIfEmptyLocked();
    } else {
      empty_at_.reset();
    }
  }
  deps_.logf("session: room=%s active=%v", room_->ID, active);
  // Runs on every successful activation, also when the room was already active.
  if (active && deps_.on_activated) deps_.on_activated();
  co_return Error();
}

bool Session::Active() const {
  std::lock_guard lock(mu_);
  return active_;
}

int Session::PeerCount() const {
  std::lock_guard lock(mu_);
  return peer_count_;
}

void Session::OnPeerJoined() {
  int count;
  {
    std::lock_guard lock(mu_);
    count = ++peer_count_;
    empty_at_.reset();
  }
  deps_.logf("session: peer joined, total peers=%d", count);
}

void Session::OnPeerLeft() {
  int count;
  bool clock_started = false;
  {
    std::lock_guard lock(mu_);
    // Leave notices can outnumber joins (a drop reports every peer that was online).
    if (peer_count_ > 0) --peer_count_;
    count = peer_count_;
    // Only the step down to zero starts the clock; a surplus leave at zero finds it already
    // running and logs the plain count.
    if (count == 0 && active_ && !empty_at_) {
      empty_at_ = deps_.clock->Now();
      clock_started = true;
    }
  }
  if (clock_started) {
    deps_.logf("session: room empty, auto-pause timer started (fires in %s)", kAutoPauseDelay);
  } else {
    deps_.logf("session: peer left, total peers=%d", count);
  }
}

Awaitable<void> Session::WatchAutoPause(Session* self, Ticker ticker) {
  const Context ctx = self->tasks_.context();
  for (;;) {
    if (auto ended = co_await ticker.Next(ctx)) co_return;
    bool due;
    {
      std::lock_guard lock(self->mu_);
      // Example: the clock starts at creation and the checks fall every 60 s from creation, so the
      // check at 7140 s is 60 s short and the one at 7200 s is the first due.
      due = self->active_ && self->peer_count_ == 0 && self->empty_at_ &&
            self->deps_.clock->Now() - *self->empty_at_ >= kAutoPauseDelay;
    }
    // Awaited inline, so no other check runs until the pause is over; afterwards active_ is false
    // and no check is due.
    if (due) co_await self->AutoPause(ctx);
  }
}

Awaitable<void> Session::AutoPause(Context ctx) {
  const std::string& id = room_->ID;
  // The configured delay, not the time measured: the check may run up to a period late.
  deps_.logf("session: auto-pause triggered for room=%s (empty for %s)", id, kAutoPauseDelay);
  // Both calls are made whatever the first returns; each failure is only logged.
  auto paused = co_await deps_.billing->PauseRoom(ctx, id);
  if (!paused.ok()) deps_.logf("session: billing.PauseRoom error: %v", paused.error());
  auto deactivated = co_await deps_.rooms->SetActive(ctx, id, false);
  if (!deactivated.ok()) deps_.logf("session: rooms.SetActive error: %v", deactivated.error());
  if (ctx.Done()) co_return;  // the room was left meanwhile: nothing more to record or tell
  // Paused locally whatever the service answered: if it still has the room active, the
  // status sync reads that back.
  {
    std::lock_guard lock(mu_);
    active_ = false;
    empty_at_.reset();
  }
  (void)deps_.notifier->Send(kAutoPauseTitle, kAutoPauseBody);
}

Awaitable<void> Session::SyncStatus(Session* self, Ticker ticker) {
  const Context ctx = self->tasks_.context();
  for (;;) {
    if (auto ended = co_await ticker.Next(ctx)) co_return;
    auto room = co_await self->deps_.rooms->GetRoom(ctx, self->room_->ID);
    if (!room.ok() || !*room) continue;  // tried again at the next tick
    bool activated;
    {
      std::lock_guard lock(self->mu_);
      // Only a change from paused to active counts, so repeated reads of an active room do not
      // call the hook again.
      activated = !self->active_ && (*room)->Active;
      self->active_ = (*room)->Active;
      self->StartClockIfEmptyLocked();
    }
    if (activated && self->deps_.on_activated) self->deps_.on_activated();
  }
}

Awaitable<void> Session::SendHeartbeats(Session* self, Ticker ticker) {
  const Context ctx = self->tasks_.context();
  for (;;) {
    // Sent before the first wait, so the first heartbeat goes out at creation and the later ones
    // every 300 s.
    co_await self->SendHeartbeat(ctx);
    if (auto ended = co_await ticker.Next(ctx)) co_return;
  }
}

Awaitable<void> Session::SendHeartbeat(Context ctx) {
  // A paused room is skipped, but the loop keeps ticking, so heartbeats resume at the next period
  // after an activation.
  if (!Active()) co_return;
  auto sent = co_await deps_.rooms->Heartbeat(ctx, room_->ID);
  if (!sent.ok()) {
    deps_.logf("session: heartbeat error: %v", sent.error());
    co_return;
  }
  deps_.logf("session: heartbeat ok room=%s", room_->ID);
}

}  // namespace torvik::session
