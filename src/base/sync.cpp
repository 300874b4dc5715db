#include "base/sync.h"

namespace torvik {

Awaitable<Error> WaitOrDone(Context ctx, std::shared_ptr<Waiter> waiter) {
  auto registration = ctx.OnDone([waiter] { waiter->Wake(); });
  co_await waiter->Wait();
  registration.Reset();
  co_return ctx.Err();
}

Awaitable<Error> Sleep(Context ctx, Clock* clock, Duration delay) {
  if (ctx.Done()) co_return ctx.Err();
  auto waiter = Waiter::Create();
  // Stopped on every way out, also when this frame is destroyed in the middle of the wait:
  // no timer outlives the sleep to wake a waiter whose loop may be gone.
  ScopedTimer timer(clock->AfterFunc(delay, [waiter] { waiter->Wake(); }));
  co_return co_await WaitOrDone(ctx, waiter);
}

Ticker::Ticker(Clock& clock, Duration period)
    : clock_(clock), period_(period), next_(clock.Now() + period) {}

Awaitable<Error> Ticker::Next(Context ctx) {
  auto now = clock_.Now();
  auto delay = next_ - now;
  if (auto err = co_await Sleep(ctx, &clock_, std::max(delay, Duration::zero()))) co_return err;
  next_ += period_;
  // Skip the ticks that a slow consumer missed instead of firing them back to back.
  now = clock_.Now();
  while (next_ <= now) next_ += period_;
  co_return Error();
}

void Event::Set() {
  std::list<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    set_ = true;
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) waiter->Wake();
}

bool Event::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

Awaitable<Error> Event::Wait(Context ctx) {
  auto waiter = Waiter::Create();
  {
    std::lock_guard lock(mu_);
    if (set_) co_return Error();
    waiters_.push_back(waiter);
  }
  auto err = co_await WaitOrDone(ctx, waiter);
  if (err) {
    std::lock_guard lock(mu_);
    waiters_.remove(waiter);
  }
  co_return err;
}

const Error& QueueClosed() {
  static const Error error = Error::New("queue closed");
  return error;
}

}  // namespace torvik
