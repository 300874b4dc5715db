#pragma once

#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>

#include "base/asio.h"

namespace torvik {

// A one-shot wake-up that one coroutine awaits and any thread triggers. The awaiting
// coroutine resumes on its own executor, never inside Wake. Hold it in a shared_ptr: the
// waking side may outlive the wait. The waiting coroutine must run on a strand or a
// single-threaded loop (every task started with Spawn does).
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  static std::shared_ptr<Waiter> Create() { return std::make_shared<Waiter>(); }

  // Completes once Wake has been called, before or during the wait. One wait at a time. A
  // wait whose coroutine is destroyed is withdrawn: a later Wake posts nothing.
  Awaitable<void> Wait();
  // Idempotent; safe from any thread.
  void Wake();
  bool Woken() const;

 private:
  mutable std::mutex mu_;  // guards woken_ and timer_
  bool woken_ = false;
  // Parks the waiting coroutine; cancelled on its own executor to wake it.
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace torvik
