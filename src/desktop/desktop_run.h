#pragma once

#include "base/error.h"
#include "base/task.h"
#include "core/app.h"
#include "desktop/options.h"
#include "desktop/toast_forwarder.h"
#include "store/token_store.h"

namespace torvik::desktop {

// Runs the client on the desktop: its window with the interface, the tray icon and the
// toasts, until a real quit of the app (the tray's "Выйти", the update hand-off), SIGINT or
// SIGTERM; then stops everything it started, in order. A later start of the program hands
// its deep link over to this run and brings the window to the front.
//
// `toasts` is the app's toast hook: the run points it at the desktop's toasts for as long as
// they exist. Returns the process's exit status: 0 after a run, and also when another
// instance runs (after handing over) or when the window could not start (after saying so in
// a dialog); 1 when there is no display to show a window on.
//
// `adapter_problem` is set when this process cannot make the room's adapter (on Linux: the
// adapter helper is missing or lacks its grant). The first instance then says how to put it
// right in a dialog and ends with 0, as a failed start-up guard does.
int RunDesktop(core::App& app, IoThreads& io, const Options& options,
               store::TokenStore& token_store, ToastForwarder& toasts,
               const Error& adapter_problem);

}  // namespace torvik::desktop
