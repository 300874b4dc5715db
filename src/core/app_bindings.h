#pragma once

#include "core/app.h"
#include "core/bridge.h"
#include "store/token_store.h"

namespace torvik::core {

// Registers every bound method of `app` with `bridge`.
void BindApp(Bridge& bridge, App& app);

// Registers the token store's methods: GetStoredToken, StoreToken and ForgetStoredToken. Each
// acts on the token of the server that `current_server` names when the call runs (an origin,
// identity::ServerOrigin), so a token reaches the interface only while its own server is the
// current one. `store` must outlive the bridge's calls.
void BindTokenStore(Bridge& bridge, store::TokenStore& store,
                    std::function<std::string()> current_server);
// The same for the server `app` talks to now (App::serverOrigin).
void BindTokenStore(Bridge& bridge, store::TokenStore& store, App& app);

// A bridge whose calls wait for app.startup to return.
inline Bridge MakeBridge(App& app) {
  return Bridge([&app](Context ctx) { return app.WaitStarted(ctx); });
}

}  // namespace torvik::core
