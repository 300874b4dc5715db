#pragma once

#include <algorithm>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "base/asio.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/waiter.h"

namespace torvik {

// Waits `delay` on `clock`. Returns ctx.Err() when the context ends first (at once), else
// an empty error. Its timer is stopped however the wait ends, also when the waiting
// coroutine is destroyed mid-wait.
Awaitable<Error> Sleep(Context ctx, Clock* clock, Duration delay);

// Waits until `waiter` is woken or `ctx` ends; returns ctx.Err() in the second case.
Awaitable<Error> WaitOrDone(Context ctx, std::shared_ptr<Waiter> waiter);

// Fires every `period` on `clock`, counting from construction. A tick that comes late
// does not make the next one come early.
class Ticker {
 public:
  Ticker(Clock& clock, Duration period);
  // Waits for the next tick; returns ctx.Err() when the context ends first.
  Awaitable<Error> Next(Context ctx);

 private:
  Clock& clock_;
  Duration period_;
  TimePoint next_;
};

// A flag that many tasks can wait for: once Set, every present and future Wait returns.
class Event {
 public:
  void Set();
  bool IsSet() const;
  // Returns an empty error once set, or ctx.Err() when the context ends first.
  Awaitable<Error> Wait(Context ctx);

 private:
  mutable std::mutex mu_;  // guards set_ and waiters_
  bool set_ = false;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// The error of a push to, or a pop from an empty, closed queue.
const Error& QueueClosed();  // "queue closed"

// A bounded first-in first-out queue between tasks. Push waits while the queue is full
// (back-pressure), Pop while it is empty; both return at once when their context ends or
// the queue is closed. Safe from any thread.
template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}

  // Adds `value` when there is room; false when full or closed.
  bool TryPush(T value) {
    std::shared_ptr<Waiter> reader;
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
      reader = TakeFirst(readers_);
    }
    if (reader) reader->Wake();
    return true;
  }

  // Waits for room, then adds `value`.
  Awaitable<Error> Push(Context ctx, T value) {
    for (;;) {
      std::shared_ptr<Waiter> waiter;  // only when there is no room: no allocation per value
      std::shared_ptr<Waiter> reader;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return QueueClosed();
        if (ctx.Done()) co_return ctx.Err();
        if (items_.size() < capacity_) {
          items_.push_back(std::move(value));
          reader = TakeFirst(readers_);
        } else {
          waiter = Waiter::Create();
          writers_.push_back(waiter);
        }
      }
      if (!waiter) {
        if (reader) reader->Wake();
        co_return Error();
      }
      if (auto err = co_await WaitOrDone(ctx, waiter)) {
        Forget(writers_, waiter);
        co_return err;
      }
    }
  }

  // Takes the oldest value; QueueClosed() once the queue is closed and drained.
  Awaitable<Result<T>> Pop(Context ctx) {
    for (;;) {
      std::shared_ptr<Waiter> waiter;
      {
        std::unique_lock lock(mu_);
        if (!items_.empty()) {
          T value = std::move(items_.front());
          items_.pop_front();
          auto writer = TakeFirst(writers_);
          lock.unlock();
          if (writer) writer->Wake();
          co_return value;
        }
        if (closed_) co_return QueueClosed();
        if (ctx.Done()) co_return ctx.Err();
        waiter = Waiter::Create();
        readers_.push_back(waiter);
      }
      if (auto err = co_await WaitOrDone(ctx, waiter)) {
        Forget(readers_, waiter);
        co_return err;
      }
    }
  }

  std::optional<T> TryPop() {
    std::shared_ptr<Waiter> writer;
    std::optional<T> value;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      value = std::move(items_.front());
      items_.pop_front();
      writer = TakeFirst(writers_);
    }
    if (writer) writer->Wake();
    return value;
  }

  // Refuses further pushes and wakes every waiting task; queued values can still be popped.
  void Close() {
    std::list<std::shared_ptr<Waiter>> everyone;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      everyone.splice(everyone.end(), readers_);
      everyone.splice(everyone.end(), writers_);
    }
    for (auto& waiter : everyone) waiter->Wake();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  static std::shared_ptr<Waiter> TakeFirst(std::list<std::shared_ptr<Waiter>>& list) {
    if (list.empty()) return nullptr;
    auto first = std::move(list.front());
    list.pop_front();
    return first;
  }

  // Drops a waiter that gave up. If it had been woken meanwhile, passes the wake-up on so
  // that no value or free slot goes unnoticed.
  void Forget(std::list<std::shared_ptr<Waiter>>& list, const std::shared_ptr<Waiter>& waiter) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mu_);
      auto it = std::find(list.begin(), list.end(), waiter);
      if (it != list.end()) {
        list.erase(it);
        return;
      }
      next = TakeFirst(list);
    }
    if (next) next->Wake();
  }

  const size_t capacity_;
  mutable std::mutex mu_;  // guards everything below
  bool closed_ = false;
  std::deque<T> items_;
  std::list<std::shared_ptr<Waiter>> readers_;  // tasks waiting for a value
  std::list<std::shared_ptr<Waiter>> writers_;  // tasks waiting for room
};

}  // namespace torvik
