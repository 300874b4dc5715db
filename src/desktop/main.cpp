// The process entry of the client.
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/mock/settings.h"
#include "base/task.h"
#include "base/task_group.h"
#include "core/app.h"
#include "core/app_bindings.h"
#include "core/service_wiring.h"
#include "desktop/desktop_run.h"
#include "desktop/headless_shell.h"
#include "desktop/loopback_site.h"
#include "desktop/options.h"
#include "desktop/toast_forwarder.h"
#include "identity/hwid.h"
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
  core::Bridge bridge = core::MakeBridge(app);
  core::BindApp(bridge, app);
  // The sign-in token the interface keeps lives here, not in the browser.
  core::BindTokenStore(bridge, token_store, app);
  HeadlessShell shell(io.executor(), bridge, ui_bundle::InterfaceBundle(),
                      HeadlessShell::NewToken(),
                      [&app](bool any_client) { app.SetWindowVisible(any_client); });
  app.SetEventSink(&shell);

  auto endpoint = shell.Listen(options.listen_address, options.listen_port);
  if (!endpoint.ok()) {
    std::fprintf(stderr, "torvik: %s\n", endpoint.error().Text().c_str());
    app.SetEventSink(nullptr);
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
  // A real quit (the update hand-off) ends the run as a signal does.
  app.SetQuitHandler([&signals_loop] { signals_loop.stop(); });

  // The startup task's context is the app's for the whole run: ending it ends the app's
  // requests in flight, so that the calls waiting for them end soon after.
  TaskGroup run(io.executor());
  run.Spawn(app.startup(run.context()));

  signals_loop.run();
  app.SetQuitHandler(nullptr);

  run.Stop();
  shell.Stop();  // no client left, and every call has ended
  app.SetEventSink(nullptr);
  app.Stop();  // and with it every task of the app, before the shell goes
  return 0;
}

// The room's adapter: made in-process with CAP_NET_ADMIN (root: the tests, a headless server),
// otherwise by the adapter helper. Returns what keeps the helper from working, for the user.
Error UseAdapterHelperWhenUnprivileged(core::AppEnvironment& env) {
  if (platform::CanCreateAdapterInProcess()) return {};
  const std::string helper = platform::AdapterHelperPath();
  env.adapter = platform::AdapterHelperHooks(helper);
  return platform::CheckAdapterHelper(helper);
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
  // Toasts are the desktop's; headless, they go to the log.
  ToastForwarder toasts;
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
      .notifier = std::make_shared<notify::LogNotifier>(),
  };
  const Error adapter_problem = UseAdapterHelperWhenUnprivileged(env);
  if (!options->headless) {
    env.toast = [&toasts](const std::string& title, const std::string& body) {
      toasts.Show(title, body);
    };
  }
  // The app owns the service clients (and their HTTP threads): it is destroyed, after its
  // tasks have stopped, before the loop's threads are joined.
  core::App app(std::move(env), options->pending_invite, dev_url ? dev_url : "");
  app.initServices(dev_url ? dev_url : "");
  // The secret store when one answers, memory for this run otherwise (the log says which).
  const std::unique_ptr<store::TokenStore> token_store = store::OpenTokenStore(app.logFunc());

  if (!options->headless) {
    return RunDesktop(app, io, *options, *token_store, toasts, adapter_problem);
  }
  // Without a window there is nobody to show the fix to but the terminal; rooms then fail at
  // the adapter's set-up with the helper's reason in the log.
  if (adapter_problem) std::fprintf(stderr, "torvik: %s\n", adapter_problem.Text().c_str());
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
