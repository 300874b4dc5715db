// The real tray with the real menu actions, for the test that drives it over D-Bus: prints a
// line for every hook the actions call, and ends cleanly after "Выйти".
#include <gtk/gtk.h>

#include <cstdio>
#include <memory>

#include "desktop/linux/tray.h"
#include "desktop/tray_menu_actions.h"

namespace {

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace torvik::desktop;
  gtk_init(&argc, &argv);

  std::unique_ptr<Tray> tray;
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
  tray = std::make_unique<Tray>(TrayActions{
      .on_open = [&actions] { actions.Open(); },
      .on_disconnect = [&actions] { actions.Disconnect(); },
      .on_quit = [&actions] { actions.Quit(); },
  });
  Say("ready");
  gtk_main();
  tray.reset();
  Say("stopped");
  return 0;
}
