#include "desktop/desktop_run.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "base/task_group.h"
#include "core/app_bindings.h"
#include "desktop/linux/fatal_error_dialog.h"
#include "desktop/linux/main_loop.h"
#include "desktop/linux/toasts.h"
#include "desktop/linux/tray.h"
#include "desktop/linux/window_shell.h"
#include "desktop/tray_menu_actions.h"
#include "platform/adapter_access.h"
#include "platform/single_instance.h"
#include "ui_bundle/bundle.h"

namespace torvik::desktop {
namespace {

// The name the desktop knows the program by: its .desktop file, its icon, its windows' class.
constexpr const char* kDesktopName = "torvik-lan";
constexpr const char* kAppName = "torvik.lan";

std::string ThisProgram() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

// The window, for work posted to the GTK loop from elsewhere (the tray's actions, a later
// start of the program): null before it exists and once it is gone. GTK loop only.
struct WindowSlot {
  WindowShell* window = nullptr;
};

void ShowWindow(const std::shared_ptr<WindowSlot>& slot) {
  PostToMainLoop([slot] {
    if (slot->window != nullptr) slot->window->Show();
  });
}

// The tray's "Отключиться": leaves the room, then carries on with the tray's clicks.
Awaitable<void> LeaveRoomThen(core::App* app, std::function<void()> done) {
  (void)co_await app->LeaveRoom();  // its error is not the tray's to show
  done();
}

}  // namespace

int RunDesktop(core::App& app, IoThreads& io, const Options& options,
               store::TokenStore& token_store, ToastForwarder& toasts,
               const Error& adapter_problem) {
  g_set_prgname(kDesktopName);
  g_set_application_name(kAppName);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr,
                 "torvik: cannot open a display (neither DISPLAY nor WAYLAND_DISPLAY leads to "
                 "one); start it with --headless to run without a window\n");
    return 1;
  }
  // Not before gtk_init, which would drop it. The windows' class then matches the .desktop file.
  gdk_set_program_class(kDesktopName);
  // Run from the build tree, the window and the toasts find the icon among the committed ones.
  if (const std::string theme_path = TrayIconThemePath(ThisProgram()); !theme_path.empty()) {
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), theme_path.c_str());
  }

  MainLoop loop;
  auto slot = std::make_shared<WindowSlot>();

  // One instance per user: a later start hands over its deep link and ends.
  std::unique_ptr<platform::FirstInstance> instance;
  auto claim = platform::ClaimInstance(platform::InstanceFolder(), options.pending_invite,
                                       [&app, slot](std::string invite) {
                                         if (!invite.empty())
                                           app.SetPendingInvite(std::move(invite));
                                         ShowWindow(slot);
                                       });
  if (!claim.ok()) {
    app.logf("app: running without the single-instance guard: %s", claim.error().Text());
  } else if (!claim->first) {
    std::fprintf(stderr, "torvik: already running; %s\n",
                 claim->handed_over ? "brought its window to the front"
                                    : "the running instance did not answer");
    return 0;
  } else {
    instance = std::move(claim->first);
  }

  // Only the first instance says it: a later start just hands its link over.
  if (adapter_problem) {
    app.logf("app: the room adapter cannot be made: %s", adapter_problem.Text());
    ShowFatalError(platform::kAdapterHelperErrorTitle, adapter_problem.Text());
    return 0;
  }

  core::Bridge bridge = core::MakeBridge(app);
  core::BindApp(bridge, app);
  core::BindTokenStore(bridge, token_store, app);

  // The startup task's context is the app's for the whole run: ending it ends the app's
  // requests in flight, so that the calls waiting for them end soon after.
  TaskGroup run(io.executor());

  WindowShell window(io.executor(), bridge, ui_bundle::InterfaceBundle(),
                     {
                         .set_visible = [&app](bool visible) { app.SetWindowVisible(visible); },
                         .quitting = [&app] { return app.realQuit.load(); },
                         .on_closed = [&loop] { loop.Quit(); },
                         .logf = app.logFunc(),
                     },
                     options.test_automation);
  app.SetEventSink(&window);
  if (Error err = window.Open()) {
    app.logf("app: the window cannot start: %s", err.Text());
    app.SetEventSink(nullptr);
    ShowFatalError(kStartFailedTitle, err.Text());
    return 0;
  }
  slot->window = &window;

  auto shown_toasts = std::make_unique<Toasts>();
  toasts.Set([raw = shown_toasts.get()](const std::string& title, const std::string& body) {
    raw->Show(title, body);
  });

  TrayMenuActions actions({
      .show_window = [slot] { ShowWindow(slot); },
      .set_window_visible = [&app](bool visible) { app.SetWindowVisible(visible); },
      .leave_room =
          [&app, &run](std::function<void()> done) {
            if (!run.Spawn(LeaveRoomThen(&app, done))) done();
          },
      .quit = [&app] { app.Quit(); },
  });
  Tray tray({
      .on_open = [&actions] { actions.Open(); },
      .on_disconnect = [&actions] { actions.Disconnect(); },
      .on_quit = [&actions] { actions.Quit(); },
  });

  // A real quit (the tray's "Выйти", the update hand-off) ends the loop, as do the signals.
  app.SetQuitHandler([&loop] { loop.Quit(); });
  auto on_signal = [](gpointer loop) {
    static_cast<MainLoop*>(loop)->Quit();
    return gboolean(G_SOURCE_CONTINUE);
  };
  const guint sigint = g_unix_signal_add(SIGINT, on_signal, &loop);
  const guint sigterm = g_unix_signal_add(SIGTERM, on_signal, &loop);

  run.Spawn(app.startup(run.context()));
  loop.Run();

  g_source_remove(sigint);
  g_source_remove(sigterm);
  tray.Stop();
  app.SetQuitHandler(nullptr);
  run.Stop();
  slot->window = nullptr;
  window.Destroy();  // and with it every call of the page
  app.SetEventSink(nullptr);
  toasts.Set(nullptr);
  shown_toasts.reset();
  app.Stop();  // and with it every task of the app, before the window object goes
  instance.reset();
  return 0;
}

}  // namespace torvik::desktop
