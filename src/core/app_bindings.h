#pragma once

#include "core/app.h"
#include "core/bridge.h"
#include "core/token_store.h"

namespace torvik::core {

// Registers every bound method of `app` with `bridge`.
void BindApp(Bridge& bridge, App& app);

// Registers the token store's methods: GetStoredToken, StoreToken and ForgetStoredToken.
// `store` must outlive the bridge's calls.
void BindTokenStore(Bridge& bridge, TokenStore& store);

// A bridge whose calls wait for app.startup to return.
inline Bridge MakeBridge(App& app) {
  return Bridge([&app](Context ctx) { return app.WaitStarted(ctx); });
}

}  // namespace torvik::core
