#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/asio.h"
#include "base/context.h"
#include "base/result.h"
#include "base/waiter.h"

namespace torvik {

// A mutex for tasks: Lock suspends the calling task instead of blocking its thread, so it
// may be held across co_await (unlike std::mutex). Waiters get the lock first come, first
// served. The lock is handed directly to the next waiter on release, so a task that calls
// Lock later never overtakes one that is queued.
//
//   auto guard = co_await mutex.Lock(ctx);
//   if (!guard.ok()) co_return guard.error();
//   ...                                     // held until `guard` goes out of scope
//
// The waiting task must run on a strand or a single-threaded loop (every task started with
// Spawn does), as for any Waiter. The mutex must outlive every guard of it.
class AsyncMutex {
 public:
  class Guard;

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits for the lock. Returns ctx.Err() when `ctx` ends first (also when it has ended
  // already); the task then leaves the queue and holds nothing.
  Awaitable<Result<Guard>> Lock(Context ctx);
  // The lock when it is free and nobody is queued; nullopt otherwise.
  std::optional<Guard> TryLock();

  bool Locked() const;
  // Tasks queued for the lock (for tests and diagnostics).
  size_t Waiting() const;

 private:
  // One queued Lock call. `granted` is set under mu_ when the lock is handed to it.
  struct Ticket {
    std::shared_ptr<Waiter> waiter = Waiter::Create();
    bool granted = false;
  };

  void Unlock();

  mutable std::mutex mu_;  // guards everything below; never held across a suspension
  bool locked_ = false;
  std::list<std::shared_ptr<Ticket>> queue_;  // oldest first
};

// Holds an AsyncMutex until destroyed or Unlock is called. Movable, not copyable.
class AsyncMutex::Guard {
 public:
  Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  Guard& operator=(Guard&& other) noexcept {
    if (this != &other) {
      Unlock();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  ~Guard() { Unlock(); }

  // Releases the lock early. Idempotent.
  void Unlock() {
    if (mutex_) std::exchange(mutex_, nullptr)->Unlock();
  }
  // Whether this guard holds `mutex`: lets a function that needs the lock held say so in
  // its parameters and check it.
  bool Holds(const AsyncMutex& mutex) const { return mutex_ == &mutex; }

 private:
  friend class AsyncMutex;
  explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
  AsyncMutex* mutex_;
};

}  // namespace torvik
