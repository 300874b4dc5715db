#pragma once

#include <functional>

#include "base/asio.h"

namespace torvik::relay {

// Starts `task` on `executor` itself (unlike Spawn, which makes a new strand: a
// connection's reader and writer must share the stream's strand) and calls `done` when it
// ends. Tasks report failures through their results; an exception that escapes one is a bug
// and ends the process with its message.
void SpawnOnStrand(const asio::any_io_executor& executor, Awaitable<void> task,
                   std::function<void()> done);

}  // namespace torvik::relay
