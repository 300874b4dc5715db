#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include "base/asio.h"
#include "base/waiter.h"

namespace torvik::relay {

// Where connections that have used up a turn wait for their next one. At most `max_in_loop`
// of them wait in the event loop at a time; the rest wait here, first come first served.
// A connection that sends little never comes here, so it waits behind at most that many
// heavy turns, however many floods the relay serves, and the floods share what is left
// round-robin. Safe from any thread; the gate must outlive every wait.
class TurnGate {
 public:
  explicit TurnGate(size_t max_in_loop) : max_in_loop_(max_in_loop < 1 ? 1 : max_in_loop) {}

  // Suspends the calling coroutine and resumes it on its own executor when its turn comes.
  Awaitable<void> Yield();

  // Heavy turns waiting here, not yet in the loop.
  size_t waiting() const;

 private:
  // A turn has left the loop and is running: the next one waiting here takes its place.
  void Release();

  const size_t max_in_loop_;
  mutable std::mutex mu_;  // guards everything below
  size_t in_loop_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiting_;
};

}  // namespace torvik::relay
