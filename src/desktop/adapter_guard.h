#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "notify/notifier.h"
#include "platform/adapter_access.h"

namespace torvik::desktop {

// The adapter steps of a client whose adapter helper may not work: the client starts
// anyway, and only entering a room needs the helper. Before each room's adapter is made,
// `check` says whether the helper can work now (so that a fix takes effect without a
// restart). When it cannot, that room's tunnel fails at once with the error "adapter helper:
// <problem>", and `notifier` tells the user the problem (titled kAdapterProblemTitle, the
// problem's Russian text as the body): once per room entry, because the tunnel makes the
// adapter once per entry and does not retry it. Otherwise the steps are `hooks`' own.
//
// `hooks` must both be set; `check` and `notifier` may be null (no check; no notice).
platform::AdapterHooks GuardAdapterHooks(platform::AdapterHooks hooks, std::function<Error()> check,
                                         std::shared_ptr<notify::Notifier> notifier);

}  // namespace torvik::desktop
