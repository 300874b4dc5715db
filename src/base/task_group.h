#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/asio.h"
#include "base/context.h"

namespace torvik {

// The owner of a set of tasks. Every task it starts gets a strand of its own (or the strand
// it is given) and should observe context(), which ends at Stop. Stop cancels and then waits
// until every task has finished, so that once it returns no task of the group runs or holds
// anything that the owner is about to destroy.
//
// Typical owner:
//
//   TaskGroup tasks_{executor};
//   tasks_.Spawn(Serve(tasks_.context()));   // in Start
//   tasks_.Stop();                            // in Stop or the destructor
//
// A task also counts as finished when its loop is destroyed with the task still suspended
// (the frame is destroyed with it), so a Stop after the loop is gone returns.
//
// Spawn, Stop and StopAsync are safe from any thread. Stop blocks its thread: never call it
// from a task of the group itself (use StopAsync there), nor from the only thread of the
// loop that runs the group's tasks.
class TaskGroup {
 public:
  explicit TaskGroup(asio::any_io_executor executor, const Context& parent = Context::Background());
  ~TaskGroup();  // Stop()
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Ends when Stop is called or the parent ends.
  const Context& context() const { return ctx_; }
  const asio::any_io_executor& executor() const { return executor_; }

  // Starts `task` on a new strand of the group's executor. Returns false, and drops the task
  // without running it, once Stop has been called.
  bool Spawn(Awaitable<void> task);
  // Starts `task` on `executor` itself: for tasks that must share a strand (a connection's
  // reader and writer).
  bool SpawnOn(const asio::any_io_executor& executor, Awaitable<void> task);

  // Ends context() and waits until every task has finished. Idempotent.
  void Stop();
  // The same without blocking a thread: for a task that stops a group it does not belong to.
  Awaitable<void> StopAsync();

  // Tasks started and not yet finished.
  size_t Running() const;

 private:
  struct State;
  class Ticket;
  asio::any_io_executor executor_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<State> state_;
};

}  // namespace torvik
