#pragma once

#include <functional>

#include "base/task.h"
#include "base/task_group.h"
#include "core/app.h"
#include "core/bridge.h"
#include "core/event_sink.h"
#include "store/token_store.h"

namespace torvik::desktop {

// What every shell of the client shares (the window's and the headless one): the bridge with
// the app's bound methods and the token store, the start-up, the real quit and the order of
// the shutdown. A shell makes its transport over bridge() and hands its part to Run.
class ClientRun {
 public:
  // `app` and `token_store` must outlive the run; its tasks run on `io`.
  ClientRun(core::App& app, IoThreads& io, store::TokenStore& token_store);

  // The app's bound methods (App and the token store's), for the shell's dispatcher.
  core::Bridge& bridge() { return bridge_; }

  // Starts `task` under the run's context (the app's for the whole run), for the shell's own
  // work on the app (the tray's "Отключиться"). False once the run has ended.
  bool Spawn(Awaitable<void> task) { return tasks_.Spawn(std::move(task)); }

  // The shell's part of a run.
  struct Shell {
    core::EventSink* events = nullptr;  // where the app's events go during the run
    // Ends `wait`. Called on any thread after a real quit of the app (the tray's "Выйти",
    // the update hand-off); must return at once.
    std::function<void()> quit;
    // Blocks until the run is to end: a quit, or what else ends the shell (a signal).
    std::function<void()> wait;
    // Stops the shell: once it returns, no call of the page runs and none starts.
    std::function<void()> stop;
  };

  // Runs the app until `shell.wait` returns: events to `shell.events`, a real quit to
  // `shell.quit`, then the start callback on a task of its own (bound calls wait for it).
  // Then stops, in this order: the quit handler is cleared; the run's context ends (the app's
  // requests in flight end, and the calls waiting for them soon after) and its tasks are
  // waited for; the shell stops; events go nowhere; the app stops every task of its own.
  // Once. Blocks its thread: never call it from a task on the app's executor.
  void Run(const Shell& shell);

 private:
  core::App& app_;
  core::Bridge bridge_;
  // The start task and the shell's tasks; its context is the app's for the whole run.
  TaskGroup tasks_;
};

}  // namespace torvik::desktop
