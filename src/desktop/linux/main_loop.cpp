#include "desktop/linux/main_loop.h"

#include <glib.h>

#include <memory>

namespace torvik::desktop {

void PostToMainLoop(std::function<void()> fn) {
  // An idle source is always dispatched by the loop itself. g_main_context_invoke would run
  // `fn` at once on a thread that can take the context while no loop runs.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

MainLoop::MainLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}

MainLoop::~MainLoop() { g_main_loop_unref(loop_); }

void MainLoop::Run() { g_main_loop_run(loop_); }

void MainLoop::Quit() {
  // Through the loop: g_main_loop_quit before g_main_loop_run would be forgotten.
  GMainLoop* loop = g_main_loop_ref(loop_);
  PostToMainLoop([loop] {
    g_main_loop_quit(loop);
    g_main_loop_unref(loop);
  });
}

}  // namespace torvik::desktop
