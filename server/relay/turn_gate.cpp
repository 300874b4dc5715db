/*
 * Yield either takes a free place in the loop and reposts itself, or queues a waiter; Release, run
 * when the turn resumes, hands its place to the oldest waiter or frees it, so in_loop_ never
 * exceeds max_in_loop_.
 */
#include "turn_gate.h"

namespace torvik::relay {

Awaitable<void> TurnGate::Yield() {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mu_);
    if (in_loop_ < max_in_loop_) {
      ++in_loop_;
    } else {
      waiter = Waiter::Create();
      waiting_.push_back(waiter);
    }
  }
  if (waiter) {
    co_await waiter->Wait();  // Release handed this turn its place in the loop
  } else {
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
  }
  // Running again means this turn has left the loop, so its place passes on.
  Release();
}

void TurnGate::Release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      --in_loop_;
    } else {
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
  }
  if (next) next->Wake();
}

size_t TurnGate::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

}  // namespace torvik::relay
