#pragma once

#include "core/app.h"
#include "core/bridge.h"

namespace torvik::core {

// Registers every bound method of `app` with `bridge`.
void BindApp(Bridge& bridge, App& app);

// A bridge whose calls wait for app.startup to return.
inline Bridge MakeBridge(App& app) {
  return Bridge([&app](Context ctx) { return app.WaitStarted(ctx); });
}

}  // namespace torvik::core
