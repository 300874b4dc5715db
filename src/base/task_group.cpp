#include "base/task_group.h"

#include <list>

#include "base/task.h"
#include "base/waiter.h"

namespace torvik {

struct TaskGroup::State {
  mutable std::mutex mu;  // guards everything below
  std::condition_variable all_ended;
  size_t running = 0;
  bool stopping = false;
  std::list<std::shared_ptr<Waiter>> stop_waiters;  // StopAsync calls waiting for the end

  bool Enter() {
    std::lock_guard lock(mu);
    if (stopping) return false;
    ++running;
    return true;
  }

  void Leave() {
    std::list<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mu);
      if (--running != 0) return;
      all_ended.notify_all();
      waiters.swap(stop_waiters);
    }
    for (auto& waiter : waiters) waiter->Wake();
  }
};

// A task's place in its group, given back when the task's completion handler is destroyed:
// after it ran, or uncalled when the loop was destroyed with the task still suspended (then
// the frame is gone too, and a Stop must not wait for it forever).
class TaskGroup::Ticket {
 public:
  explicit Ticket(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Ticket(Ticket&& other) noexcept = default;
  Ticket& operator=(Ticket&&) = delete;
  ~Ticket() {
    if (state_) state_->Leave();
  }

 private:
  std::shared_ptr<State> state_;
};

TaskGroup::TaskGroup(asio::any_io_executor executor, const Context& parent)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {
  std::tie(ctx_, cancel_) = Context::WithCancel(parent);
}

TaskGroup::~TaskGroup() { Stop(); }

bool TaskGroup::Spawn(Awaitable<void> task) {
  return SpawnOn(asio::make_strand(executor_), std::move(task));
}

bool TaskGroup::SpawnOn(const asio::any_io_executor& executor, Awaitable<void> task) {
  if (!state_->Enter()) return false;
  // The completion runs after the task's frame, with all its locals, is gone.
  asio::co_spawn(executor, std::move(task), [ticket = Ticket(state_)](std::exception_ptr error) {
    if (error) detail::DieOfEscapedException(error);
  });
  return true;
}

void TaskGroup::Stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  cancel_();
  std::unique_lock lock(state_->mu);
  state_->all_ended.wait(lock, [this] { return state_->running == 0; });
}

Awaitable<void> TaskGroup::StopAsync() {
  auto state = state_;
  auto waiter = Waiter::Create();
  bool wait;
  {
    std::lock_guard lock(state->mu);
    state->stopping = true;
    wait = state->running != 0;
    if (wait) state->stop_waiters.push_back(waiter);
  }
  cancel_();
  if (wait) co_await waiter->Wait();
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

}  // namespace torvik
