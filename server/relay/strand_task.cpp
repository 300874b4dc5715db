/*
 * Starts a coroutine on the given executor and, in co_spawn's completion handler, either prints an
 * escaped exception and aborts or calls done.
 */
#include "strand_task.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace torvik::relay {

void SpawnOnStrand(const asio::any_io_executor& executor, Awaitable<void> task,
                   std::function<void()> done) {
  asio::co_spawn(executor, std::move(task), [done = std::move(done)](std::exception_ptr error) {
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "fatal: exception escaped a relay task: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "fatal: unknown exception escaped a relay task\n");
      }
      std::abort();
    }
    // done may be empty, and it runs only when the task ended without an exception.
    if (done) done();
  });
}

}  // namespace torvik::relay
