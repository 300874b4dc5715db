#pragma once

#include <functional>

// GLib's type, without its headers.
typedef struct _GMainLoop GMainLoop;

namespace torvik::desktop {

// Runs `fn` on the thread of the GTK main loop (the default main context) at a later turn of
// the loop. Safe from any thread; never runs `fn` at once, also not when called on the loop's
// own thread. What is posted after the loop has ended for good is never run.
void PostToMainLoop(std::function<void()> fn);

// The desktop run's main loop over the default main context; GTK and everything that touches
// the window run on it.
class MainLoop {
 public:
  MainLoop();
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Runs the loop on this thread until Quit.
  void Run();
  // Ends Run. Safe from any thread, also before Run: a Quit that comes first makes Run return
  // after its first turn.
  void Quit();

 private:
  GMainLoop* loop_;
};

}  // namespace torvik::desktop
