#pragma once

#include "base/asio.h"

namespace torvik {

// The executor under any strands of `executor`. A task that starts others gives each a
// strand of its own on the pool instead of nesting them in its own strand, where they would
// queue behind it.
inline asio::any_io_executor PoolExecutor(asio::any_io_executor executor) {
  for (;;) {
    if (const auto* s = executor.target<asio::strand<asio::any_io_executor>>()) {
      executor = s->get_inner_executor();
    } else if (const auto* s = executor.target<asio::strand<asio::io_context::executor_type>>()) {
      executor = s->get_inner_executor();
    } else {
      return executor;
    }
  }
}

}  // namespace torvik
