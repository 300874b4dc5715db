#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/clock.h"

namespace torvik::service {

// The time limits of many connections, checked by one sweep per tick instead of one timer
// per request: arming and disarming a limit is a store into an atomic, so a request costs no
// timer thread wake-ups. A limit is enforced up to one tick late.
class Deadlines {
 public:
  class Entry {
   public:
    // The limit ends `limit` from now; then the sweep calls the entry's action once.
    void Arm(Duration limit);
    void Disarm() { due_.store(kNone, std::memory_order_relaxed); }

   private:
    friend class Deadlines;
    static constexpr int64_t kNone = INT64_MAX;
    Entry(Clock* clock, std::function<void()> on_expired)
        : clock_(clock), on_expired_(std::move(on_expired)) {}
    Clock* clock_;
    std::function<void()> on_expired_;
    std::atomic<int64_t> due_{kNone};  // steady-clock nanoseconds
  };

  // `clock` must outlive this object.
  Deadlines(Clock* clock, Duration tick);
  ~Deadlines();  // stops
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // A new entry, disarmed. The sweep holds it weakly: dropping it withdraws it.
  std::shared_ptr<Entry> Add(std::function<void()> on_expired);
  // Entries armed now; lets a test wait until a connection has armed its limit.
  size_t Armed() const;
  // Ends the sweeps; no action runs once this returns.
  void Stop();

 private:
  void Sweep();
  void Schedule();

  Clock* const clock_;
  const Duration tick_;
  mutable std::mutex mu_;  // guards entries_, timer_ and stopped_
  std::vector<std::weak_ptr<Entry>> entries_;
  std::shared_ptr<ClockTimer> timer_;
  bool stopped_ = false;
};

}  // namespace torvik::service
