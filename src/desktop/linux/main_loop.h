#pragma once

#include <functional>

#include "desktop/main_loop.h"

// GLib's type, without its headers.
typedef struct _GMainLoop GMainLoop;

namespace torvik::desktop {

// Runs `fn` on the thread of the GTK main loop (the default main context) at a later turn of
// the loop. Safe from any thread; never runs `fn` at once, also not when called on the loop's
// own thread. What is posted after the loop has ended for good is never run.
void PostToMainLoop(std::function<void()> fn);

// The desktop run's main loop over GLib's default main context; GTK and everything that
// touches the window run on it. Run also quits on SIGINT and SIGTERM.
class GtkMainLoop : public MainLoop {
 public:
  GtkMainLoop();
  ~GtkMainLoop() override;
  GtkMainLoop(const GtkMainLoop&) = delete;
  GtkMainLoop& operator=(const GtkMainLoop&) = delete;

  void Run() override;
  void Quit() override;
  void Post(std::function<void()> fn) override { PostToMainLoop(std::move(fn)); }

 private:
  GMainLoop* loop_;
};

}  // namespace torvik::desktop
