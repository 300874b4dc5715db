#pragma once

// For tests only: waiting for what another thread finishes.

#include <chrono>
#include <thread>

namespace torvik::test {

// Polls `done` every millisecond of real time until it holds (true) or `limit` has passed
// (false, after one last look). For states that no message announces, such as a counter
// moving on another thread; the limit only bounds a failing test, a passing one returns as
// soon as `done` holds. Timing itself is never tested with it: that is the fake clock's job.
template <class Pred>
bool Eventually(Pred&& done, std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return static_cast<bool>(done());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace torvik::test
