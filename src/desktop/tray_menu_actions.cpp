#include "desktop/tray_menu_actions.h"

#include <utility>

namespace torvik::desktop {

// Shared with the completion of a leave, which may outlive the object.
struct TrayMenuActions::State {
  explicit State(TrayMenuHooks h) : hooks(std::move(h)) {}

  const TrayMenuHooks hooks;
  std::mutex mu;  // guards everything below; never held while a hook runs
  std::deque<Click> waiting;
  bool running = false;  // some thread is working through `waiting`
  bool leaving = false;  // a leave_room has not called done yet
  // The leave's done carries on with `waiting`: the thread that started it has returned.
  bool resume_on_left = false;
  bool closed = false;

  void ShowVisible() const {
    if (hooks.show_window) hooks.show_window();
    if (hooks.set_window_visible) hooks.set_window_visible(true);
  }
};

TrayMenuActions::TrayMenuActions(TrayMenuHooks hooks)
    : state_(std::make_shared<State>(std::move(hooks))) {}

TrayMenuActions::~TrayMenuActions() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->waiting.clear();
}

void TrayMenuActions::Open() { Enqueue(state_, Click::kOpen); }
void TrayMenuActions::Disconnect() { Enqueue(state_, Click::kDisconnect); }
void TrayMenuActions::Quit() { Enqueue(state_, Click::kQuit); }

void TrayMenuActions::Enqueue(const std::shared_ptr<State>& state, Click click) {
  std::unique_lock lock(state->mu);
  state->waiting.push_back(click);
  if (state->running) return;  // the thread at work takes it in turn
  state->running = true;
  Drain(state, lock);
}

void TrayMenuActions::Drain(const std::shared_ptr<State>& state,
                            std::unique_lock<std::mutex>& lock) {
  while (!state->waiting.empty() && !state->closed) {
    const Click click = state->waiting.front();
    state->waiting.pop_front();
    if (click != Click::kDisconnect) {
      lock.unlock();
      if (click == Click::kOpen) {
        state->ShowVisible();
      } else if (state->hooks.quit) {
        state->hooks.quit();
      }
      lock.lock();
      continue;
    }
    state->leaving = true;
    lock.unlock();
    if (state->hooks.leave_room) {
      state->hooks.leave_room([state] { LeftRoom(state); });
    } else {
      LeftRoom(state);
    }
    lock.lock();
    if (state->leaving) {
      state->resume_on_left = true;  // still running: its done takes over
      return;
    }
    lock.unlock();
    state->ShowVisible();
    lock.lock();
  }
  state->running = false;
}

void TrayMenuActions::LeftRoom(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  state->leaving = false;
  if (!state->resume_on_left) return;  // left at once: the starting thread carries on
  state->resume_on_left = false;
  if (!state->closed) {
    lock.unlock();
    state->ShowVisible();
    lock.lock();
  }
  Drain(state, lock);
}

}  // namespace torvik::desktop
