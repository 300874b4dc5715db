#pragma once

// For tests only: running what is ready on an io_context driven by the test's own thread.

#include "base/asio.h"

namespace torvik::test {

// Runs every handler of `io` that is ready now (and those they make ready) without waiting
// for timers or I/O, then returns; `io` may be drained again later.
inline void Drain(asio::io_context& io) {
  io.restart();
  io.poll();
}

}  // namespace torvik::test
