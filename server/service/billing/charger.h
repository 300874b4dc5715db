#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/task.h"
#include "base/task_group.h"
#include "service/config/config.h"
#include "service/storage/store.h"

namespace torvik::service {

struct ChargerDeps {
  Store* store = nullptr;
  const ServiceConfig* config = nullptr;
  Clock* clock = nullptr;
  LogFunc log;
  // How many members of a room are on this process's relay now; empty when it runs none
  // (then only heartbeats tell that a room is in use).
  std::function<size_t(const std::string& room_id)> members_online;
};

// Bills active rooms by the period: at every multiple of charge_period in wall time (and
// once at start) each active room of a paid tariff is charged its price for the period that
// has begun, at most once per period however many processes share the database. Rooms
// that nobody uses are paused first: no member on this process's relay and no heartbeat
// for empty_room_pause. Rooms are charged in the order Store::ActiveRooms gives, the oldest
// first: when an owner's money does not cover all their rooms, the older ones are paid for
// and the rest paused. A balance never goes below zero (the store charges at most what is
// left, and pauses the room once it is 0). The same pass removes the sign-in sessions past
// the config's limits. Everything the deps point to must outlive the charger.
class Charger {
 public:
  explicit Charger(ChargerDeps deps);
  ~Charger();  // Stop()

  // One pass at wall time `now` (Unix seconds); blocks on the store. Every room is tried,
  // then expired sessions are removed; the first failure is returned.
  Error ChargeAll(int64_t now);

  // Runs passes on a thread of the charger's own until Stop. Call once.
  void Start();
  // Ends the loop, waiting for a pass under way. Idempotent.
  void Stop();

  // What one period of a tariff costs, in kopecks, and how the debit describes it.
  static int64_t PeriodPrice(int64_t price_per_minute_minor, Duration period);
  static std::string Description(const std::string& room_name, Duration period);

 private:
  static Awaitable<void> Run(Charger* self, Context ctx);
  // Pauses `room` when nobody uses it; true when it did.
  Result<bool> PauseIfEmpty(const Room& room, int64_t now);
  int64_t NowSeconds() const;

  const ChargerDeps deps_;
  const int64_t period_seconds_;
  std::optional<IoThreads> io_;
  std::optional<TaskGroup> tasks_;
};

}  // namespace torvik::service
