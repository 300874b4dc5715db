#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/waiter.h"

namespace torvik::platform {

// The errors of work the pool did not run.
const Error& BlockingPoolStopped();  // "blocking pool stopped"
const Error& BlockingPoolFull();     // "blocking pool full"

// A few threads of their own for work that blocks (child processes, slow system calls), so
// that the event loop's threads never wait for it. Bounded: at most `threads` jobs run at
// once and at most `queued` wait for a thread; more is refused at once (BlockingPoolFull)
// rather than piled up. Threads start as work arrives and stay until Stop.
//
// Jobs must end by themselves in bounded time (a child process has a deadline, a system
// call a time-out): a thread cannot be interrupted, so Stop waits for the running ones.
class BlockingPool {
 public:
  // A job is called once: with true on a pool thread, or with false (on the thread that
  // calls Stop) when it was still waiting when the pool stopped.
  using Job = std::function<void(bool run)>;

  explicit BlockingPool(size_t threads = 2, size_t queued = 32);
  // Stops the pool.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`. Returns BlockingPoolStopped() or BlockingPoolFull() (and never calls the
  // job) when it refuses it. Safe from any thread.
  Error Post(Job job);

  // Refuses new work, calls every waiting job with false, and waits until the running jobs
  // have returned and every thread has ended. Idempotent; never from a job of this pool.
  void Stop();

 private:
  struct State;
  void Work();
  std::unique_ptr<State> state_;
};

namespace detail {

// What RunBlocking gives back for a function that returns R: an Error stays an Error, a
// Result stays that Result, any other value becomes a Result of it.
template <class R>
struct BlockingOutcome {
  using Type = Result<R>;
};
template <class T>
struct BlockingOutcome<Result<T>> {
  using Type = Result<T>;
};
template <>
struct BlockingOutcome<Error> {
  using Type = Error;
};

// Where the pool thread leaves the outcome for the waiting task.
template <class T>
struct BlockingCall {
  std::mutex mu;  // guards outcome
  std::optional<T> outcome;
  std::shared_ptr<Waiter> done = Waiter::Create();
};

template <class T>
Awaitable<T> AwaitBlocking(std::shared_ptr<BlockingCall<T>> call, Context ctx) {
  if (Error err = co_await WaitOrDone(ctx, call->done)) co_return T(err);
  std::lock_guard lock(call->mu);
  co_return std::move(*call->outcome);
}

template <class T>
Awaitable<T> Refused(Error err) {
  co_return T(std::move(err));
}

}  // namespace detail

// Runs `fn` on a thread of `*pool` and waits for its outcome without holding up the event
// loop. `fn` is queued at once, by this call; it must not throw, and it should watch `ctx`
// itself (a child process run with RunOptions::ctx is killed when it ends). Returns what
// `fn` returned (see detail::BlockingOutcome), or
//   - ctx.Err() as soon as `ctx` ends: `fn` may still be running, its outcome is dropped;
//   - BlockingPoolFull() or BlockingPoolStopped() when the pool did not run `fn`.
// The awaiting coroutine must run on a strand or a single-threaded loop. Inside a coroutine,
// name `fn` and the returned awaitable before awaiting it: GCC 12 moves the temporaries of a
// co_await expression byte by byte.
template <class F, class T = typename detail::BlockingOutcome<std::invoke_result_t<F&>>::Type>
Awaitable<T> RunBlocking(BlockingPool* pool, Context ctx, F fn) {
  auto call = std::make_shared<detail::BlockingCall<T>>();
  Error refused = pool->Post([call, fn = std::move(fn)](bool run) mutable {
    std::optional<T> outcome;
    if (run) {
      outcome.emplace(fn());
    } else {
      outcome.emplace(BlockingPoolStopped());
    }
    {
      std::lock_guard lock(call->mu);
      call->outcome = std::move(outcome);
    }
    call->done->Wake();
  });
  if (refused) return detail::Refused<T>(std::move(refused));
  return detail::AwaitBlocking<T>(std::move(call), std::move(ctx));
}

}  // namespace torvik::platform
