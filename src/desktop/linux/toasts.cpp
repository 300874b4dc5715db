#include "desktop/linux/toasts.h"

#include <glib.h>
#include <libnotify/notify.h>

#include "desktop/linux/desktop_names.h"

namespace torvik::desktop {
namespace {}  // namespace

struct Toasts::Pending {
  Toasts* toasts;
  std::string title;
  std::string body;
};

Toasts::Toasts() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
  thread_ = std::thread([this] {
    // The bus connection libnotify makes belongs to this thread's context, so that its
    // replies and signals are dispatched here.
    g_main_context_push_thread_default(context_);
    notify_init(kAppName);
    g_main_loop_run(loop_);
    notify_uninit();
    // The bus connection finishes with the notification service's proxy (its signal
    // subscriptions) on this context; the toasts still waiting are dropped meanwhile.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  });
}

Toasts::~Toasts() {
  // Through the loop, ahead of the toasts still waiting: a g_main_loop_quit before the thread
  // runs the loop would be forgotten.
  GSource* quit = g_idle_source_new();
  g_source_set_priority(quit, G_PRIORITY_HIGH);
  g_source_set_callback(
      quit,
      [](gpointer toasts) {
        auto* self = static_cast<Toasts*>(toasts);
        self->stopping_ = true;
        g_main_loop_quit(self->loop_);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(quit, context_);
  g_source_unref(quit);
  thread_.join();
  // What was still waiting is freed with the context's sources.
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void Toasts::Show(std::string title, std::string body) {
  if (waiting_.fetch_add(1) >= kMaxWaiting) {
    waiting_.fetch_sub(1);
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, &Toasts::ShowPending,
                        new Pending{this, std::move(title), std::move(body)},
                        [](gpointer data) { delete static_cast<Pending*>(data); });
  g_source_attach(source, context_);
  g_source_unref(source);
}

int Toasts::ShowPending(void* data) {
  auto* pending = static_cast<Pending*>(data);
  pending->toasts->waiting_.fetch_sub(1);
  if (pending->toasts->stopping_) return G_SOURCE_REMOVE;
  // The bus takes UTF-8 only; the texts come from the network.
  gchar* title = g_utf8_make_valid(pending->title.c_str(), -1);
  gchar* body = g_utf8_make_valid(pending->body.c_str(), -1);
  NotifyNotification* toast = notify_notification_new(title, body, kDesktopName);
  notify_notification_set_app_name(toast, kAppName);
  notify_notification_set_hint_string(toast, "desktop-entry", kDesktopName);
  notify_notification_show(toast, nullptr);  // a failure drops the toast
  g_object_unref(toast);
  g_free(title);
  g_free(body);
  return G_SOURCE_REMOVE;
}

}  // namespace torvik::desktop
