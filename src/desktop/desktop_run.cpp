#include "desktop/desktop_run.h"

#include <cstdio>
#include <memory>

#include "desktop/client_run.h"
#include "desktop/texts.h"
#include "desktop/tray_menu_actions.h"

namespace torvik::desktop {
namespace {

// The window, for work posted to the GUI loop from elsewhere (the tray's actions, a later
// start of the program): null before it exists and once it is gone. GUI thread only.
struct WindowSlot {
  Window* window = nullptr;
};

void ShowWindow(MainLoop& loop, const std::shared_ptr<WindowSlot>& slot) {
  loop.Post([slot] {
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
               store::TokenStore& token_store, notify::ForwardingNotifier& toasts,
               DesktopSystem& system, const ui_bundle::Bundle& page) {
  if (Error err = system.Init()) {
    std::fprintf(stderr, "torvik: %s\n", err.Text().c_str());
    return 1;
  }
  std::unique_ptr<MainLoop> loop = system.NewMainLoop();
  auto slot = std::make_shared<WindowSlot>();

  // One instance per user: a later start hands over its deep link and ends.
  std::unique_ptr<InstanceGuard> instance = system.NewInstanceGuard();
  auto claim =
      instance->Claim(options.pending_invite, [&app, loop = loop.get(), slot](std::string invite) {
        if (!invite.empty()) app.SetPendingInvite(std::move(invite));
        ShowWindow(*loop, slot);
      });
  if (!claim.ok()) {
    app.logf("app: running without the single-instance guard: %s", claim.error().Text());
  } else if (*claim != Claimed::kFirst) {
    std::fprintf(stderr, "torvik: already running; %s\n",
                 *claim == Claimed::kHandedOver ? "brought its window to the front"
                                                : "the running instance did not answer");
    return 0;
  }

  ClientRun run(app, io, token_store);
  std::unique_ptr<Window> window =
      system.NewWindow(io.executor(), run.bridge(), page,
                       {
                           .set_visible = [&app](bool visible) { app.SetWindowVisible(visible); },
                           .quitting = [&app] { return app.realQuit.load(); },
                           .on_closed = [loop = loop.get()] { loop->Quit(); },
                           .logf = app.logFunc(),
                       },
                       options.test_automation);
  if (Error err = window->Open()) {
    app.logf("app: the window cannot start: %s", err.Text());
    system.ShowFatalError(kStartFailedTitle, err.Text());
    return 0;
  }
  slot->window = window.get();
  toasts.Set(system.NewToasts());

  TrayMenuActions actions({
      .show_window = [loop = loop.get(), slot] { ShowWindow(*loop, slot); },
      .set_window_visible = [&app](bool visible) { app.SetWindowVisible(visible); },
      .leave_room =
          [&app, &run](std::function<void()> done) {
            if (!run.Spawn(LeaveRoomThen(&app, done))) done();
          },
      .quit = [&app] { app.Quit(); },
  });
  std::unique_ptr<Tray> tray = system.NewTray({
      .on_open = [&actions] { actions.Open(); },
      .on_disconnect = [&actions] { actions.Disconnect(); },
      .on_quit = [&actions] { actions.Quit(); },
  });

  // A real quit (the tray's "Выйти", the update hand-off) ends the loop, as do the signals.
  run.Run({
      .events = window.get(),
      .quit = [loop = loop.get()] { loop->Quit(); },
      .wait = [loop = loop.get()] { loop->Run(); },
      .stop =
          [&] {
            tray->Stop();
            slot->window = nullptr;
            window->Destroy();  // and with it every call of the page
          },
  });
  toasts.Set(nullptr);  // the app has stopped: no notice comes any more
  instance.reset();
  return 0;
}

}  // namespace torvik::desktop
