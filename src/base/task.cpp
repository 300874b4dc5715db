/*
 * Runs coroutines to their end: detached on a strand with any escaped exception fatal,
 * synchronously on a private loop that rethrows it, or on a pool of threads sharing one loop.
 */
#include "base/task.h"

#include <cstdio>
#include <cstdlib>

namespace torvik {
namespace detail {

[[noreturn]] void DieOfEscapedException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal: exception escaped a task: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "fatal: unknown exception escaped a task\n");
  }
  std::abort();
}

}  // namespace detail

void Spawn(const asio::any_io_executor& executor, Awaitable<void> task) {
  asio::co_spawn(asio::make_strand(executor), std::move(task), [](std::exception_ptr error) {
    if (error) detail::DieOfEscapedException(error);
  });
}

void RunSync(Awaitable<void> task) {
  asio::io_context io;
  std::exception_ptr failure;
  // The exception is only stored here; run returns once the task ends, and it is rethrown on the
  // caller's thread.
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error) { failure = error; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

IoThreads::IoThreads(int threads) : work_(asio::make_work_guard(io_)) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

IoThreads::~IoThreads() {
  // Dropping the guard lets idle threads return; stop also ends run with handlers still queued, so
  // the joins do not wait for them.
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

}  // namespace torvik
