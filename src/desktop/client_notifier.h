#pragma once

#include <memory>

#include "notify/notifier.h"

namespace torvik::desktop {

// The client's one notifier, for every notice (the peers', the full room's, the auto-pause's,
// the balance's): each as a line of `log`, and in the desktop client also as a toast of
// `toasts`. Headless (`toasts` null) the log alone has them.
std::shared_ptr<notify::Notifier> ClientNotifier(std::shared_ptr<notify::Notifier> log,
                                                 std::shared_ptr<notify::Notifier> toasts);

}  // namespace torvik::desktop
