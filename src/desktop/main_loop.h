#pragma once

#include <functional>

namespace torvik::desktop {

// The GUI's main loop: the window, the tray and everything that touches them run on its
// thread (the thread that set the GUI up), and work reaches that thread only by Post.
class MainLoop {
 public:
  virtual ~MainLoop() = default;

  // Runs the loop on this thread until Quit; an interrupt or termination request of the
  // system (SIGINT, SIGTERM) quits it too.
  virtual void Run() = 0;
  // Ends Run. Safe from any thread, also before Run: a Quit that comes first makes Run return
  // after its first turn.
  virtual void Quit() = 0;
  // Runs `fn` on the loop's thread at a later turn of the loop. Safe from any thread; never
  // runs `fn` at once, also not on the loop's own thread. What is posted after the loop has
  // ended for good is never run.
  virtual void Post(std::function<void()> fn) = 0;
};

}  // namespace torvik::desktop
