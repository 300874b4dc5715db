#pragma once

#include "base/error.h"
#include "base/task.h"
#include "core/app.h"
#include "desktop/desktop_system.h"
#include "desktop/options.h"
#include "notify/forwarding_notifier.h"
#include "store/token_store.h"
#include "ui_bundle/bundle.h"

namespace torvik::desktop {

// Runs the client on the desktop: its window with the interface, the tray icon and the
// toasts, until a real quit of the app (the tray's "Выйти", the update hand-off), SIGINT or
// SIGTERM; then stops everything it started, in order. A later start of the program hands
// its deep link over to this run and brings the window to the front.
//
// `toasts` is the toasts' part of the app's notifier: the run points it at the desktop's toasts
// for as long as they exist. Returns the process's exit status: 0 after a run, and also when
// another instance runs (after handing over) or when the window could not start (after saying
// so in a dialog); 1 when there is no display to show a window on.
//
// `system` gives the window, the tray, the main loop, the toasts and the instance guard;
// `page` is the interface the window shows.
int RunDesktop(core::App& app, IoThreads& io, const Options& options,
               store::TokenStore& token_store, notify::ForwardingNotifier& toasts,
               DesktopSystem& system, const ui_bundle::Bundle& page);

}  // namespace torvik::desktop
