#include "base/async_mutex.h"

#include "base/sync.h"

namespace torvik {

Awaitable<Result<AsyncMutex::Guard>> AsyncMutex::Lock(Context ctx) {
  std::shared_ptr<Ticket> ticket;
  {
    std::lock_guard lock(mu_);
    if (ctx.Done()) co_return ctx.Err();
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    ticket = std::make_shared<Ticket>();
    queue_.push_back(ticket);
  }
  Error err = co_await WaitOrDone(ctx, ticket->waiter);
  bool granted;
  {
    std::lock_guard lock(mu_);
    granted = ticket->granted;
    if (!granted) queue_.remove(ticket);
  }
  if (!err) co_return Guard(this);  // only a grant wakes the waiter without an error
  // The context ended; a grant that crossed it is passed on to the next in line.
  if (granted) Unlock();
  co_return err;
}

std::optional<AsyncMutex::Guard> AsyncMutex::TryLock() {
  std::lock_guard lock(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

bool AsyncMutex::Locked() const {
  std::lock_guard lock(mu_);
  return locked_;
}

size_t AsyncMutex::Waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void AsyncMutex::Unlock() {
  std::shared_ptr<Ticket> next;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      locked_ = false;
      return;
    }
    // The lock stays taken and passes to the oldest waiter.
    next = std::move(queue_.front());
    queue_.pop_front();
    next->granted = true;
  }
  next->waiter->Wake();
}

}  // namespace torvik
