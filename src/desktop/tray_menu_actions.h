#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace torvik::desktop {

// What the tray menu's entries do, over the shell and the app. The lead's wiring:
// show_window = the window's Show, set_window_visible = App::SetWindowVisible, leave_room =
// App::LeaveRoom spawned on the app's executor (its error ignored), quit = App::Quit.
struct TrayMenuHooks {
  // Shows the main window and brings it to the front. May be called on any thread that
  // calls into TrayMenuActions or finishes a leave_room; it posts to the GTK loop itself.
  std::function<void()> show_window;
  std::function<void(bool visible)> set_window_visible;
  // Starts leaving the room and calls `done` once that has ended, whatever its outcome, on
  // any thread (also before returning).
  std::function<void(std::function<void()> done)> leave_room;
  std::function<void()> quit;
};

// The tray menu's clicks, handled one at a time in the order they came:
//   Open:       show the window, then mark it visible;
//   Disconnect: leave the room; once that has ended, show the window and mark it visible;
//   Quit:       a real quit.
// A click that comes while a leave is in progress waits for it and then runs on the thread
// that finished the leave. Safe from any thread. Destroying the object drops the clicks
// still waiting; a leave in progress then finishes without showing the window.
class TrayMenuActions {
 public:
  explicit TrayMenuActions(TrayMenuHooks hooks);
  ~TrayMenuActions();
  TrayMenuActions(const TrayMenuActions&) = delete;
  TrayMenuActions& operator=(const TrayMenuActions&) = delete;

  void Open();
  void Disconnect();
  void Quit();

 private:
  enum class Click { kOpen, kDisconnect, kQuit };
  struct State;

  static void Enqueue(const std::shared_ptr<State>& state, Click click);
  // Runs the waiting clicks until none is left or one starts a leave that is still in
  // progress. Called with the lock held and `running` set.
  static void Drain(const std::shared_ptr<State>& state, std::unique_lock<std::mutex>& lock);
  static void LeftRoom(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace torvik::desktop
