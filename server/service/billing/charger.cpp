/*
 * Bills active rooms once per period and prunes sign-in sessions in one pass, run directly through
 * ChargeAll or by a loop on the charger's own thread. A pass lists active rooms, pauses those
 * nobody uses, finds each room's tariff in the config and asks the store to charge the period's
 * price, keyed by the period's start. Each failure is logged and the pass goes on, keeping the
 * first to return. Start spawns Run, which alternates passes with sleeps to the next period
 * boundary until Stop.
 */
#include "service/billing/charger.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/sync.h"

namespace torvik::service {
namespace {

// "12.05 ₽"; negative amounts with a sign, the most negative one included (its magnitude
// is computed unsigned, where negating it would overflow).
std::string Roubles(int64_t minor) {
  uint64_t magnitude =
      minor < 0 ? uint64_t{0} - static_cast<uint64_t>(minor) : static_cast<uint64_t>(minor);
  // Example: -1205 gives "-12.05 ₽".
  return Format("%s%d.%02d ₽", minor < 0 ? "-" : "", magnitude / 100, magnitude % 100);
}

}  // namespace

// The period is clamped to at least one second, so the modulo in ChargeAll and Run never divides
// by zero; a 500 ms charge_period becomes 1 s.
Charger::Charger(ChargerDeps deps)
    : deps_(std::move(deps)),
      period_seconds_(std::max<int64_t>(
          1,
          std::chrono::duration_cast<std::chrono::seconds>(deps_.config->charge_period).count())) {}

Charger::~Charger() { Stop(); }

int64_t Charger::PeriodPrice(int64_t price_per_minute_minor, Duration period) {
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(period).count();
  // Adding 30 before dividing by 60 rounds half up: 100 per minute over 2 s gives (200 + 30) / 60
  // = 3.
  return (price_per_minute_minor * seconds + 30) / 60;  // to the nearest kopeck
}

std::string Charger::Description(const std::string& room_name, Duration period) {
  int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(period).count();
  std::string length = seconds % 60 == 0 ? Format("%d мин", seconds / 60) : Format("%d с", seconds);
  return Format("Комната «%s»: %s", room_name, length);
}

int64_t Charger::NowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(deps_.clock->WallNow().time_since_epoch())
      .count();
}

Result<bool> Charger::PauseIfEmpty(const Room& room, int64_t now) {
  if (deps_.members_online && deps_.members_online(room.id) > 0) return false;
  // The later of heartbeat and activation counts; the room is paused once that is at least
  // empty_room_pause old, equality included.
  int64_t last_sign = std::max(room.last_heartbeat, room.active_since);
  int64_t pause_after =
      std::chrono::duration_cast<std::chrono::seconds>(deps_.config->empty_room_pause).count();
  if (now - last_sign < pause_after) return false;
  if (auto err = deps_.store->SetRoomActive(room.id, false, now)) return err;
  deps_.log("billing: room %q paused: nobody in it and no heartbeat for %s", room.id,
            FormatDuration(std::chrono::seconds(now - last_sign)));
  return true;
}

Error Charger::ChargeAll(int64_t now) {
  auto rooms = deps_.store->ActiveRooms();
  if (!rooms) return Errorf("billing: list active rooms: %w", rooms.error());
  const ServiceConfig& config = *deps_.config;
  // Every time within a period maps to its start, which the store gets with each charge; with 60 s
  // periods, 1'700'000'020 gives 1'699'999'980.
  int64_t period_start = now - now % period_seconds_;  // Unix time is never negative here
  Error first;
  auto fail = [&](Error err) {
    deps_.log("%s", err);
    if (!first) first = std::move(err);
  };
  for (const Room& room : *rooms) {
    auto paused = PauseIfEmpty(room, now);
    if (!paused) {
      fail(Errorf("billing: pause room %q: %w", room.id, paused.error()));
      continue;
    }
    if (*paused) continue;
    auto tariff = std::find_if(config.tariffs.begin(), config.tariffs.end(),
                               [&](const TariffConfig& t) { return t.id == room.tariff_id; });
    if (tariff == config.tariffs.end()) {
      fail(Errorf("billing: room %q has the unknown tariff %q; not charged", room.id,
                  room.tariff_id));
      continue;
    }
    int64_t amount = PeriodPrice(tariff->price_per_minute_minor, config.charge_period);
    // A free tariff, or one whose price rounds to 0, never reaches the store, so it leaves no
    // transaction.
    if (amount <= 0) continue;  // free: no transaction every period
    auto outcome = deps_.store->ChargeRoom(room.id, period_start, amount,
                                           Description(room.name, config.charge_period), now);
    if (!outcome) {
      fail(Errorf("billing: charge room %q: %w", room.id, outcome.error()));
      continue;
    }
    if (outcome->paused) {
      deps_.log("billing: room %q paused: the owner's balance is %s", room.id,
                Roubles(outcome->balance_minor));
    }
  }

  // Session cleanup runs even when room charging failed, and its failure falls under the same
  // first-error rule.
  SessionPolicy sessions{
      .idle_seconds = std::chrono::duration_cast<std::chrono::seconds>(config.session_idle).count(),
      .absolute_seconds =
          std::chrono::duration_cast<std::chrono::seconds>(config.session_max).count(),
      .max_per_account = config.sessions_per_account};
  auto removed = deps_.store->RemoveExpiredSessions(now, sessions);
  if (!removed) {
    fail(Errorf("billing: remove expired sessions: %w", removed.error()));
  } else if (*removed > 0) {
    deps_.log("billing: removed %d expired sign-in sessions", *removed);
  }
  return first;
}

Awaitable<void> Charger::Run(Charger* self, Context ctx) {
  for (;;) {
    // Store errors are logged by the pass; the next period tries again.
    Error ignored = self->ChargeAll(self->NowSeconds());
    (void)ignored;
    // To the next period's start in wall time, so that every pass falls into a new period.
    auto wall = self->deps_.clock->WallNow().time_since_epoch();
    Duration period = std::chrono::seconds(self->period_seconds_);
    // At 40 s into a 60 s period this sleeps 20 s, waking at the boundary however long the pass
    // took.
    Duration into = wall % period;
    if (co_await Sleep(ctx, self->deps_.clock, period - into)) break;
  }
}

void Charger::Start() {
  // One thread of the charger's own runs the task group; the loop never runs on the caller's
  // thread.
  io_.emplace(1);
  tasks_.emplace(io_->executor());
  tasks_->Spawn(Run(this, tasks_->context()));
}

void Charger::Stop() {
  // The task group is stopped and released before the threads under it, and both resets make a
  // second Stop do nothing.
  if (tasks_) tasks_->Stop();
  tasks_.reset();
  io_.reset();
}

}  // namespace torvik::service
