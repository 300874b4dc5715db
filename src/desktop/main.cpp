// The process entry of the client.
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/mock/settings.h"
#include "base/task.h"
#include "core/app.h"
#include "core/service_wiring.h"
#include "desktop/adapter_guard.h"
#include "desktop/client_notifier.h"
#include "desktop/client_run.h"
#include "desktop/desktop_run.h"
#include "desktop/headless_shell.h"
#include "desktop/loopback_site.h"
#include "desktop/options.h"
#include "identity/hwid.h"
#include "notify/forwarding_notifier.h"
#include "notify/notifier.h"
#include "platform/adapter_access.h"
#include "platform/config_dir.h"
#include "store/secret_token_store.h"
#include "ui_bundle/bundle.h"

namespace torvik::desktop {
namespace {

// Serves the bridge until SIGINT, SIGTERM or a real quit of the app, then stops everything it
// started, in order.
int RunHeadless(core::App& app, IoThreads& io, const Options& options,
                store::TokenStore& token_store) {
  ClientRun run(app, io, token_store);
  HeadlessShell shell(io.executor(), run.bridge(), ui_bundle::InterfaceBundle(),
                      HeadlessShell::NewToken(),
                      [&app](bool any_client) { app.SetWindowVisible(any_client); });

  auto endpoint = shell.Listen(options.listen_address, options.listen_port);
  if (!endpoint.ok()) {
    std::fprintf(stderr, "torvik: %s\n", endpoint.error().Text().c_str());
    return 1;
  }
  const LoopbackSite site(*endpoint);
  std::printf("bridge: ws://%s:%d/bridge\n", endpoint->address().to_string().c_str(),
              endpoint->port());
  // Before the token: scripts wait for "token: " and then read every line.
  std::printf("interface: %s/#bridge=%s&token=%s\n", site.page_url().c_str(),
              site.bridge_url().c_str(), shell.Token().c_str());
  std::printf("token: %s\n", shell.Token().c_str());
  std::fflush(stdout);

  asio::io_context signals_loop;
  asio::signal_set signals(signals_loop, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});
  run.Run({
      .events = &shell,
      // A real quit (the update hand-off) ends the run as a signal does.
      .quit = [&signals_loop] { signals_loop.stop(); },
      .wait = [&signals_loop] { signals_loop.run(); },
      .stop = [&shell] { shell.Stop(); },  // no client left, and every call has ended
  });
  return 0;
}

// The room's adapter: made in-process with CAP_NET_ADMIN (root: the tests, a headless server),
// otherwise by the adapter helper. The client starts either way: a helper that cannot work
// fails each room entry, and `notifier` tells the user why and how to put it right.
void UseAdapterHelperWhenUnprivileged(core::AppEnvironment& env,
                                      std::shared_ptr<notify::Notifier> notifier) {
  if (platform::CanCreateAdapterInProcess()) return;
  const std::string helper = platform::AdapterHelperPath();
  auto hooks = GuardAdapterHooks(
      platform::AdapterHelperHooks(helper),
      [helper] { return platform::CheckAdapterHelper(helper); }, std::move(notifier));
  env.adapter = std::move(hooks);
}

// Owns everything of the process; once it returns, every task has ended and every thread
// has been joined.
int Run(int argc, char** argv) {
  auto options = ParseOptions(argc, argv);
  if (!options.ok()) {
    std::fprintf(stderr, "torvik: %s\n%s", options.error().Text().c_str(), kUsage);
    return 2;
  }

  const char* dev_url = std::getenv("TORVIK_API_URL");
  // Every notice goes to the log; in the desktop client also to its toasts, once they exist.
  auto toasts = std::make_shared<notify::ForwardingNotifier>();
  const std::shared_ptr<notify::Notifier> notifier =
      ClientNotifier(std::make_shared<notify::LogNotifier>(), options->headless ? nullptr : toasts);
  const auto mock_settings = api::mock::MockSettingsFromEnvironment();
  // First, so that its threads are joined last: everything below runs tasks on it.
  IoThreads io(2);
  core::AppEnvironment env{
      .executor = io.executor(),
      .config =
          std::make_shared<store::ConfigFile>(platform::ConfigFilePath, TORVIK_DEFAULT_BASE_URL),
      .wire_services =
          [mock_settings](const std::string& base_url, LogFunc logf) {
            return core::WireServices(base_url, std::move(logf), mock_settings);
          },
      .collect_hwid = identity::CollectHWID,
      .notifier = notifier,
  };
  UseAdapterHelperWhenUnprivileged(env, notifier);
  // The app owns the service clients (and their HTTP threads): it is destroyed, after its
  // tasks have stopped, before the loop's threads are joined.
  core::App app(std::move(env), options->pending_invite, dev_url ? dev_url : "");
  app.initServices(dev_url ? dev_url : "");
  // The secret store when one answers, memory for this run otherwise (the log says which).
  const std::unique_ptr<store::TokenStore> token_store = store::OpenTokenStore(app.logFunc());

  if (!options->headless) {
    const std::unique_ptr<DesktopSystem> system = ThisDesktopSystem();
    return RunDesktop(app, io, *options, *token_store, *toasts, *system,
                      ui_bundle::InterfaceBundle());
  }
  return RunHeadless(app, io, *options, *token_store);
}

}  // namespace
}  // namespace torvik::desktop

int main(int argc, char** argv) {
  const int status = torvik::desktop::Run(argc, argv);
  std::fflush(nullptr);
#ifdef NDEBUG
  // Everything has stopped by now; a release build skips the destructors of statics.
  std::_Exit(status);
#endif
  return status;
}
