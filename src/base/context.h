#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace torvik {

// The sentinel errors of ended contexts.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

class Context;

// Ends the context it was made with (and every context derived from it). Copyable,
// idempotent, safe from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  struct State;
  explicit CancelFunc(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Keeps a Context::OnDone callback registered; unregisters on destruction or Reset().
// After Reset() returns, the callback is not running and will not run.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&& other) noexcept;
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  ~DoneRegistration() { Reset(); }
  void Reset();

 private:
  friend class Context;
  struct Node;
  explicit DoneRegistration(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

// A cancellation context: the lifetime of a task. Ending a context ends all contexts
// derived from it; every wait in the client (sleeps, queue operations, sockets) observes
// its context and returns at once when it ends. Copies are cheap handles to the same
// context.
class Context {
 public:
  // The root context.
  Context() : Context(Background()) {}
  // The root: never ends.
  static Context Background();
  // A child that ends when `cancel` is called or when the parent ends.
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that also ends with DeadlineExceeded() once `timeout` has passed on `clock`.
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock,
                                                    Duration timeout);

  bool Done() const;
  // Canceled() or DeadlineExceeded() once ended; empty before.
  Error Err() const;

  // Calls `fn` once when the context ends: at once on this thread when it already has,
  // otherwise on the thread that ends it. `fn` must be quick and must not block (close a
  // socket, wake a waiter). Keep the registration for as long as `fn` may run.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend class CancelFunc;
  friend class DoneRegistration;
  std::shared_ptr<State> state_;
};

}  // namespace torvik
