#include "desktop/linux/main_loop.h"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>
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

GtkMainLoop::GtkMainLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}

GtkMainLoop::~GtkMainLoop() { g_main_loop_unref(loop_); }

void GtkMainLoop::Run() {
  auto on_signal = [](gpointer self) {
    static_cast<GtkMainLoop*>(self)->Quit();
    return gboolean(G_SOURCE_CONTINUE);
  };
  const guint sigint = g_unix_signal_add(SIGINT, on_signal, this);
  const guint sigterm = g_unix_signal_add(SIGTERM, on_signal, this);
  g_main_loop_run(loop_);
  g_source_remove(sigint);
  g_source_remove(sigterm);
}

void GtkMainLoop::Quit() {
  // Through the loop: g_main_loop_quit before g_main_loop_run would be forgotten.
  GMainLoop* loop = g_main_loop_ref(loop_);
  PostToMainLoop([loop] {
    g_main_loop_quit(loop);
    g_main_loop_unref(loop);
  });
}

}  // namespace torvik::desktop
