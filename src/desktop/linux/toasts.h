#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "notify/notifier.h"

// GLib's types, without its headers.
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace torvik::desktop {

// Toasts: notifications shown by the desktop's notification service (over the session bus),
// as the application "torvik.lan" with the icon "torvik-lan". Showing one is a call over the
// bus that may take a while, so they are shown one after another on a thread of the object's
// own; Show only hands the toast over. A toast that cannot be shown (no notification service,
// no session bus) is dropped without a word, as are toasts beyond kMaxWaiting while the service
// is slow.
class Toasts : public notify::Notifier {
 public:
  static constexpr int kMaxWaiting = 16;

  Toasts();
  // Drops the toasts still waiting and waits for the one being shown.
  ~Toasts() override;
  Toasts(const Toasts&) = delete;
  Toasts& operator=(const Toasts&) = delete;

  // Safe from any thread; returns at once.
  void Show(std::string title, std::string body);
  // Show, as the desktop's notifier; never fails (a toast that cannot be shown is dropped).
  Error Send(std::string_view title, std::string_view body) override {
    Show(std::string(title), std::string(body));
    return Error();
  }

 private:
  struct Pending;
  static int ShowPending(void* pending);

  GMainContext* context_;
  GMainLoop* loop_;
  std::atomic<int> waiting_{0};
  bool stopping_ = false;  // the thread's own: set when it is told to end
  std::thread thread_;
};

}  // namespace torvik::desktop
