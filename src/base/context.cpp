/*
 * Implements cancellation contexts as shared State objects. Ending one records its error once,
 * runs and drops its callbacks, then detaches from its parent and stops its deadline timer. A
 * child links to its parent only through an OnDone callback on the parent, so an end travels down
 * the tree one level at a time. CancelFunc holds only a weak pointer, so cancelling a freed
 * context does nothing.
 */
#include "base/context.h"

#include <cstdint>
#include <map>
#include <mutex>

namespace torvik {

const Error& Canceled() {
  static const Error error = Error::New("context canceled");
  return error;
}

const Error& DeadlineExceeded() {
  static const Error error = Error::New("context deadline exceeded");
  return error;
}

// A registered callback. Its own mutex lets Reset() wait for a running callback; it is
// recursive so that a callback may reset its own registration.
struct DoneRegistration::Node {
  std::recursive_mutex mu;
  bool removed = false;
  std::function<void()> fn;
  std::weak_ptr<void> owner;  // the context state holding this node
  uint64_t id = 0;
};

struct Context::State : std::enable_shared_from_this<Context::State> {
  explicit State(bool never_ends = false) : never_ends(never_ends) {}

  const bool never_ends;
  mutable std::mutex mu;  // guards err, callbacks, next_id
  Error err;
  std::map<uint64_t, std::shared_ptr<DoneRegistration::Node>> callbacks;
  uint64_t next_id = 0;

  DoneRegistration parent_registration;  // guarded by mu
  std::shared_ptr<ClockTimer> deadline;  // guarded by mu

  Error Err() const {
    std::lock_guard lock(mu);
    return err;
  }

  // Setting err and swapping out the map under one lock means a second End returns early, and a
  // racing OnDone either lands in the swapped-out map or sees err and runs at once.
  void End(const Error& reason) {
    std::map<uint64_t, std::shared_ptr<DoneRegistration::Node>> to_run;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = reason;
      to_run.swap(callbacks);
    }
    // Callbacks run without mu held, so they may call Err, OnDone or Reset on this context; the
    // node lock makes a concurrent Reset wait, and removed keeps a callback from running twice.
    for (auto& [id, node] : to_run) {
      std::lock_guard lock(node->mu);
      if (!node->removed) {
        node->removed = true;
        node->fn();
        node->fn = nullptr;
      }
    }
    DoneRegistration parent;
    std::shared_ptr<ClockTimer> timer;
    {
      std::lock_guard lock(mu);
      parent = std::move(parent_registration);
      timer = std::move(deadline);
    }
    // Released outside mu: the parent's Reset takes the parent's mu, and Stop may wait for a
    // running deadline function that calls End, which takes mu.
    parent.Reset();
    if (timer) timer->Stop();
  }
};

struct CancelFunc::State {
  std::weak_ptr<Context::State> context;
};

void CancelFunc::operator()() const {
  if (!state_) return;
  if (auto context = state_->context.lock()) context->End(Canceled());
}

DoneRegistration::DoneRegistration(DoneRegistration&& other) noexcept
    : node_(std::move(other.node_)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    node_ = std::move(other.node_);
  }
  return *this;
}

void DoneRegistration::Reset() {
  if (!node_) return;
  auto node = std::move(node_);
  {
    std::lock_guard lock(node->mu);
    node->removed = true;
    node->fn = nullptr;
  }
  // The owner is weak: once the context state is freed there is no map left to erase the node
  // from.
  if (auto owner = node->owner.lock()) {
    auto state = std::static_pointer_cast<Context::State>(owner);
    std::lock_guard lock(state->mu);
    state->callbacks.erase(node->id);
  }
}

Context Context::Background() {
  static const auto state = std::make_shared<State>(/*never_ends=*/true);
  return Context(state);
}

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  std::weak_ptr<State> weak = state;
  // The parent is alive while its callbacks run, so a plain pointer to it is enough (and
  // keeps an abandoned child from keeping its parent's callback list alive in a cycle).
  const State* parent_state = parent.state_.get();
  auto registration = parent.OnDone([weak, parent_state] {
    if (auto child = weak.lock()) child->End(parent_state->Err());
  });
  {
    std::lock_guard lock(state->mu);
    // If the parent ended after OnDone registered and before this lock, the child has already
    // ended; the registration is then not kept and the Reset below drops it.
    if (!state->err) state->parent_registration = std::move(registration);
  }
  registration.Reset();
  auto cancel = std::make_shared<CancelFunc::State>();
  cancel->context = state;
  return {Context(state), CancelFunc(cancel)};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Clock& clock,
                                                    Duration timeout) {
  auto [context, cancel] = WithCancel(parent);
  std::weak_ptr<State> weak = context.state_;
  auto timer = clock.AfterFunc(timeout, [weak] {
    if (auto state = weak.lock()) state->End(DeadlineExceeded());
  });
  {
    std::lock_guard lock(context.state_->mu);
    // If the context ended while the timer was being made, the timer is not stored and is stopped
    // below, outside the lock, so that no pending timer outlives the context.
    if (!context.state_->err) {
      context.state_->deadline = std::move(timer);
      timer = nullptr;
    }
  }
  if (timer) timer->Stop();
  return {context, cancel};
}

bool Context::Done() const { return static_cast<bool>(Err()); }

Error Context::Err() const { return state_->Err(); }

DoneRegistration Context::OnDone(std::function<void()> fn) const {
  if (state_->never_ends) return DoneRegistration();
  auto node = std::make_shared<DoneRegistration::Node>();
  node->fn = std::move(fn);
  node->owner = state_;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      node->id = state_->next_id++;
      state_->callbacks.emplace(node->id, node);
      return DoneRegistration(node);
    }
  }
  // Runs outside mu, so that fn may itself call Err or OnDone on this context.
  node->fn();
  return DoneRegistration();
}

}  // namespace torvik
