#pragma once

#include <functional>

#include "base/error.h"
#include "base/log.h"
#include "core/event_sink.h"

namespace torvik::desktop {

// What the window tells the app, and asks it.
struct WindowHooks {
  // Whether the window counts as on screen (App::SetWindowVisible): set once the page has
  // loaded and when the window is shown, cleared when it is closed or hidden to the tray.
  std::function<void(bool visible)> set_visible;
  // Whether the application is quitting for real (App::realQuit): a close request then closes
  // the window instead of hiding it.
  std::function<bool()> quitting;
  // The window was closed for real; on the GUI thread.
  std::function<void()> on_closed;
  LogFunc logf;
};

// The application's window with the interface page, which reaches the core through the
// calls' dispatcher (call_dispatcher.h). Create, use and destroy it on the GUI thread; only
// Emit is safe from any thread (its events are posted to the GUI thread, and dropped once
// the window is gone).
class Window : public core::EventSink {
 public:
  // Creates the window, shows it and starts loading the page. Fails when the window cannot
  // show the interface.
  virtual Error Open() = 0;
  // Shows the window (also when it was hidden or minimised), brings it to the front and
  // marks it visible.
  virtual void Show() = 0;
  // Destroys the window and waits until every call of the page has ended (their contexts end
  // first). Answers and events that come later are dropped. Idempotent.
  virtual void Destroy() = 0;
};

}  // namespace torvik::desktop
