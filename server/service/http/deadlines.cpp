/*
 * Implements the tick-driven sweep declared in deadlines.h. Add registers an entry that entries_
 * holds only weakly, and Arm and Disarm do nothing but store a due time into the entry's atomic.
 * Each Sweep is scheduled through the clock one tick after the last; it claims the entries whose
 * time has passed, runs their actions outside the lock, then schedules the next sweep. Stop sets
 * stopped_ so Schedule makes no new timer, then stops the current one.
 */
#include "deadlines.h"

#include <algorithm>

namespace torvik::service {

namespace {

// Turns a time point into a plain nanosecond count, so it fits in the entry's atomic and compares
// directly with kNone.
int64_t Nanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void Deadlines::Entry::Arm(Duration limit) {
  due_.store(Nanos(clock_->Now() + limit), std::memory_order_relaxed);
}

Deadlines::Deadlines(Clock* clock, Duration tick) : clock_(clock), tick_(tick) { Schedule(); }

Deadlines::~Deadlines() { Stop(); }

std::shared_ptr<Deadlines::Entry> Deadlines::Add(std::function<void()> on_expired) {
  std::shared_ptr<Entry> entry(new Entry(clock_, std::move(on_expired)));
  std::lock_guard lock(mu_);
  entries_.push_back(entry);
  return entry;
}

size_t Deadlines::Armed() const {
  std::lock_guard lock(mu_);
  return std::count_if(entries_.begin(), entries_.end(), [](const std::weak_ptr<Entry>& weak) {
    auto entry = weak.lock();
    return entry && entry->due_.load(std::memory_order_relaxed) != Entry::kNone;
  });
}

void Deadlines::Stop() {
  std::shared_ptr<ClockTimer> timer;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    timer = std::move(timer_);
  }
  // Waits for a sweep under way; Stop from inside a sweep's action is not allowed.
  if (timer) timer->Stop();
}

void Deadlines::Schedule() {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  timer_ = clock_->AfterFunc(tick_, [this] { Sweep(); });
}

void Deadlines::Sweep() {
  const int64_t now = Nanos(clock_->Now());
  std::vector<std::shared_ptr<Entry>> expired;
  {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const std::weak_ptr<Entry>& weak) {
      auto entry = weak.lock();
      if (!entry) return true;
      int64_t due = entry->due_.load(std::memory_order_relaxed);
      // Each limit acts once; the entry stays for the connection's next limit.
      if (due <= now && entry->due_.compare_exchange_strong(due, Entry::kNone)) {
        expired.push_back(std::move(entry));
      }
      return false;
    });
  }
  // Actions run after mu_ is released, so an action may call Add or Armed, which take mu_, without
  // deadlocking.
  for (const auto& entry : expired) entry->on_expired_();
  // Rescheduling only after the actions means sweeps never overlap; if Stop ran meanwhile,
  // stopped_ turns this into a no-op.
  Schedule();
}

}  // namespace torvik::service
