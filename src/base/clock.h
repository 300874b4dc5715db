#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/duration.h"

namespace torvik {

// A scheduled call made by Clock::AfterFunc. Stop() prevents the call if it has not
// started yet; it is safe from any thread and idempotent.
class ClockTimer {
 public:
  virtual ~ClockTimer() = default;
  // Returns true when this call prevented the function from running.
  virtual bool Stop() = 0;
};

// The source of time. Logic that waits or measures takes a Clock so that tests drive time
// with a FakeClock instead of sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for deadlines and intervals.
  virtual TimePoint Now() const = 0;
  // Wall-clock time, for log lines and timestamps on the wire.
  virtual WallTime WallNow() const = 0;
  // Calls `fn` once after `delay`, on a thread of the clock's choosing. `fn` must be quick
  // and must not block: it typically wakes a waiting task.
  virtual std::shared_ptr<ClockTimer> AfterFunc(Duration delay, std::function<void()> fn) = 0;
};

// Real time. AfterFunc calls run on one internal timer thread.
Clock& SystemClock();

// A clock that only moves when told to. Timers due at or before the new time fire, in
// deadline order, on the thread that calls Advance.
class FakeClock : public Clock {
 public:
  FakeClock();
  TimePoint Now() const override;
  WallTime WallNow() const override;
  std::shared_ptr<ClockTimer> AfterFunc(Duration delay, std::function<void()> fn) override;

  void Advance(Duration d);
  void SetWallTime(WallTime t);
  // Timers scheduled and neither fired nor stopped: lets a test wait until a task sleeps.
  size_t PendingTimers() const;

 private:
  class Timer;
  mutable std::mutex mu_;
  TimePoint now_;
  WallTime wall_;
  uint64_t next_seq_ = 0;
  std::multimap<std::pair<TimePoint, uint64_t>, std::shared_ptr<Timer>> timers_;
};

}  // namespace torvik
