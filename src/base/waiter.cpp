#include "base/waiter.h"

#include <boost/asio/as_tuple.hpp>

namespace torvik {

Awaitable<void> Waiter::Wait() {
  auto executor = co_await asio::this_coro::executor;
  auto timer =
      std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(mu_);
    if (woken_) co_return;
    timer_ = timer;
  }
  // When this frame is destroyed unwoken (its loop went away), a later Wake must not post to
  // that loop: the timer is withdrawn with the frame.
  struct Withdraw {
    Waiter* waiter;
    asio::steady_timer* timer;
    ~Withdraw() {
      std::lock_guard lock(waiter->mu_);
      if (waiter->timer_.get() == timer) waiter->timer_ = nullptr;
    }
  } withdraw{this, timer.get()};
  // Wake posts the cancellation to this executor, so it cannot run before the wait below
  // has started: nothing suspends between publishing the timer and waiting on it.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

void Waiter::Wake() {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(mu_);
    if (woken_) return;
    woken_ = true;
    timer = std::move(timer_);
  }
  // The posted function owns the last reference: the timer is destroyed on its own loop,
  // never on this thread after that loop may have gone.
  if (timer) {
    auto executor = timer->get_executor();
    asio::post(executor, [timer = std::move(timer)] { timer->cancel(); });
  }
}

bool Waiter::Woken() const {
  std::lock_guard lock(mu_);
  return woken_;
}

}  // namespace torvik
