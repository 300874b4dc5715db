#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/task_group.h"
#include "core/bridge.h"

namespace torvik::desktop {

// Carries the page's calls to the bound methods, the same for every shell (the window's
// script messages, the headless shell's WebSocket): a call message in (bridge_messages.h),
// its answer out.
class CallDispatcher {
 public:
  // A call longer than this is refused rather than parsed.
  static constexpr size_t kMaxMessageBytes = 1 << 20;

  // Receives one answer message. Called on a task of the dispatcher's group, or at once on
  // the dispatching thread for a refusal; must not block.
  using Reply = std::function<void(std::string message)>;

  // `bridge` and `tasks` must outlive the dispatcher's calls; `tasks` owns them, so stopping
  // it ends them all.
  CallDispatcher(core::Bridge& bridge, TaskGroup& tasks) : bridge_(bridge), tasks_(tasks) {}

  // Reads one message of the page. A message that is not a call is answered at once with its
  // refusal; a call runs as a task of its own under `caller` (the window's or the connection's
  // context, so that the caller's going cancels it) and its answer goes to `reply`. Once the
  // group has stopped, calls are dropped without an answer: nobody is left to read it.
  void Dispatch(const Context& caller, std::string_view text, Reply reply);

 private:
  core::Bridge& bridge_;
  TaskGroup& tasks_;
};

}  // namespace torvik::desktop
