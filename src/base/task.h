#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/asio.h"

namespace torvik {

// Starts `task` on its own strand of `executor` and lets it run to its end. Tasks report
// failures through their results, never by throwing: an exception that escapes a task is a
// bug and ends the process with its message.
void Spawn(const asio::any_io_executor& executor, Awaitable<void> task);

namespace detail {
// Prints the exception's message and aborts.
[[noreturn]] void DieOfEscapedException(std::exception_ptr error);

template <class T>
Awaitable<void> AwaitThen(Awaitable<T> task, std::function<void(T)> done) {
  done(co_await std::move(task));
}
template <class T>
Awaitable<void> AwaitInto(Awaitable<T> task, std::optional<T>* out) {
  out->emplace(co_await std::move(task));
}
}  // namespace detail

// Starts `task` like Spawn and calls `done` with its result on the task's strand.
template <class T>
void SpawnThen(const asio::any_io_executor& executor, Awaitable<T> task,
               std::function<void(T)> done) {
  Spawn(executor, detail::AwaitThen(std::move(task), std::move(done)));
}

void RunSync(Awaitable<void> task);

// Runs `task` to its end on a private event loop on the calling thread, and returns its
// value. For the process entry and for tests.
template <class T>
T RunSync(Awaitable<T> task) {
  std::optional<T> result;
  RunSync(detail::AwaitInto(std::move(task), &result));
  return std::move(*result);
}

// An event loop served by a fixed number of threads until the object is destroyed.
class IoThreads {
 public:
  explicit IoThreads(int threads);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& context() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace torvik
