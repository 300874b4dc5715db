// The real tray with the real menu actions, for the test that drives it over D-Bus: prints a
// line for every hook the actions call, and ends cleanly after "Выйти".
//
// With --late-session-bus the tray indicator gets its session bus only after it has heard of
// the tray host, the order a busy machine can produce, in which the indicator never
// registers by itself.
#include <dlfcn.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "desktop/linux/tray.h"
#include "desktop/tray_menu_actions.h"

namespace {

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// Whether the next session-bus request from a library is answered late.
bool answer_next_bus_request_late = false;

struct LateAnswer {
  GAsyncReadyCallback callback;
  gpointer user_data;
  GAsyncResult* result = nullptr;
};

}  // namespace

// Stands in for GIO's g_bus_get for the libraries this program loads (GIO's own calls stay
// with GIO): holds one answer back for a moment.
extern "C" void g_bus_get(GBusType bus_type, GCancellable* cancellable,
                          GAsyncReadyCallback callback, gpointer user_data) {
  using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real_bus_get = reinterpret_cast<BusGet>(dlsym(RTLD_NEXT, "g_bus_get"));
  if (!answer_next_bus_request_late)
    return real_bus_get(bus_type, cancellable, callback, user_data);
  answer_next_bus_request_late = false;
  auto* late = new LateAnswer{callback, user_data};
  real_bus_get(
      bus_type, cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        static_cast<LateAnswer*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
        g_timeout_add(
            200,
            [](gpointer data) {
              std::unique_ptr<LateAnswer> late(static_cast<LateAnswer*>(data));
              late->callback(nullptr, late->result, late->user_data);
              g_object_unref(late->result);
              return G_SOURCE_REMOVE;
            },
            data);
      },
      late);
}

int main(int argc, char** argv) {
  using namespace torvik::desktop;
  gtk_init(&argc, &argv);

  std::unique_ptr<AppIndicatorTray> tray;
  TrayMenuActions actions({
      .show_window = [] { Say("show"); },
      .set_window_visible = [](bool visible) { Say(visible ? "visible" : "hidden"); },
      // Leaving ends on a later turn of the loop, as the app's LeaveRoom does.
      .leave_room =
          [](std::function<void()> done) {
            Say("leave");
            g_idle_add(
                [](gpointer data) {
                  std::unique_ptr<std::function<void()>> done(
                      static_cast<std::function<void()>*>(data));
                  Say("left");
                  (*done)();
                  return G_SOURCE_REMOVE;
                },
                new std::function<void()>(std::move(done)));
          },
      .quit =
          [&tray] {
            Say("quit");
            tray->Stop();
            tray->Stop();  // the second one does nothing
            gtk_main_quit();
          },
  });
  const bool late_session_bus = argc > 1 && std::strcmp(argv[1], "--late-session-bus") == 0;
  answer_next_bus_request_late = late_session_bus;
  tray = std::make_unique<AppIndicatorTray>(
      TrayActions{
          .on_open = [&actions] { actions.Open(); },
          .on_disconnect = [&actions] { actions.Disconnect(); },
          .on_quit = [&actions] { actions.Quit(); },
      },
      late_session_bus ? std::chrono::milliseconds(1000) : AppIndicatorTray::kRegistrationGrace);
  Say("ready");
  gtk_main();
  tray.reset();
  Say("stopped");
  return 0;
}
