#include "desktop/client_run.h"

#include "core/app_bindings.h"

namespace torvik::desktop {

ClientRun::ClientRun(core::App& app, IoThreads& io, store::TokenStore& token_store)
    : app_(app), bridge_(core::MakeBridge(app)), tasks_(io.executor()) {
  core::BindApp(bridge_, app);
  // The sign-in token the interface keeps lives here, not in the page.
  core::BindTokenStore(bridge_, token_store, app);
}

void ClientRun::Run(const Shell& shell) {
  app_.SetEventSink(shell.events);
  app_.SetQuitHandler(shell.quit);
  tasks_.Spawn(app_.startup(tasks_.context()));

  shell.wait();

  app_.SetQuitHandler(nullptr);
  tasks_.Stop();
  if (shell.stop) shell.stop();  // no call of the page left
  app_.SetEventSink(nullptr);
  app_.Stop();  // and with it every task of the app, before the shell's objects go
}

}  // namespace torvik::desktop
