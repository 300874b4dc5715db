#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/duration.h"

namespace torvik {

// A scheduled call made by Clock::AfterFunc. Safe from any thread.
class ClockTimer {
 public:
  virtual ~ClockTimer() = default;
  // Once Stop returns, the function is not running and will not run: a call already under
  // way on another thread is waited for, so the owner may then free what the function
  // uses. From inside the function itself it returns at once. Never call it while holding
  // a lock that the function takes. Idempotent; true when this call prevented the run.
  virtual bool Stop() = 0;
};

// Stops its timer when it goes out of scope, also when a coroutine frame holding it is
// destroyed in the middle of a wait.
class ScopedTimer {
 public:
  ScopedTimer() = default;
  explicit ScopedTimer(std::shared_ptr<ClockTimer> timer) : timer_(std::move(timer)) {}
  ScopedTimer(ScopedTimer&& other) noexcept = default;
  ScopedTimer& operator=(ScopedTimer&& other) noexcept {
    if (this != &other) {
      Stop();
      timer_ = std::move(other.timer_);
    }
    return *this;
  }
  ~ScopedTimer() { Stop(); }

  bool Stop() {
    auto timer = std::move(timer_);
    return timer && timer->Stop();
  }

 private:
  std::shared_ptr<ClockTimer> timer_;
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

// Real time. AfterFunc calls run on one internal timer thread, which is stopped and joined
// when the process exits normally: by then every user of the clock must have stopped.
Clock& SystemClock();

// A clock that only moves when told to. Timers due at or before the new time fire, in
// deadline order, on the thread that calls Advance. The clock must outlive its timers'
// owners (a timer's Stop reaches into it).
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
