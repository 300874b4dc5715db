// The process entry of the client.
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/mock/settings.h"
#include "base/task.h"
#include "core/app.h"
#include "core/app_bindings.h"
#include "core/service_wiring.h"
#include "desktop/headless_shell.h"
#include "desktop/options.h"
#include "identity/hwid.h"
#include "notify/notifier.h"
#include "platform/config_dir.h"

namespace torvik::desktop {
namespace {

int RunHeadless(core::App& app, IoThreads& io, const Options& options) {
  core::Bridge bridge = core::MakeBridge(app);
  core::BindApp(bridge, app);
  HeadlessShell shell(io.executor(), bridge, HeadlessShell::NewToken(),
                      [&app](bool any_client) { app.SetWindowVisible(any_client); });
  app.SetEventSink(&shell);

  auto endpoint = shell.Listen(options.listen_address, options.listen_port);
  if (!endpoint.ok()) {
    std::fprintf(stderr, "torvik: %s\n", endpoint.error().Text().c_str());
    return 1;
  }
  std::printf("bridge: ws://%s:%d/bridge\n", endpoint->address().to_string().c_str(),
              endpoint->port());
  std::printf("token: %s\n", shell.Token().c_str());
  std::fflush(stdout);

  Spawn(io.executor(), app.startup(Context::Background()));

  asio::io_context signals_loop;
  asio::signal_set signals(signals_loop, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});
  signals_loop.run();

  shell.Stop();
  app.SetEventSink(nullptr);
  return 0;
}

}  // namespace
}  // namespace torvik::desktop

int main(int argc, char** argv) {
  using namespace torvik;
  auto options = desktop::ParseOptions(argc, argv);
  if (!options.ok()) {
    std::fprintf(stderr, "torvik: %s\n%s", options.error().Text().c_str(), desktop::kUsage);
    return 2;
  }

  const char* dev_url = std::getenv("TORVIK_API_URL");
  const auto mock_settings = api::mock::MockSettingsFromEnvironment();
  IoThreads io(2);
  core::AppEnvironment env{
      .executor = io.executor(),
      .config =
          std::make_shared<core::ConfigFile>(platform::ConfigFilePath, TORVIK_DEFAULT_BASE_URL),
      .wire_services =
          [mock_settings](const std::string& base_url, LogFunc logf) {
            return core::WireServices(base_url, std::move(logf), mock_settings);
          },
      .collect_hwid = identity::CollectHWID,
      .notifier = std::make_shared<notify::LogNotifier>(),
  };
  core::App app(std::move(env), options->pending_invite, dev_url ? dev_url : "");
  app.initServices(dev_url ? dev_url : "");

  if (!options->headless) {
    std::fprintf(stderr,
                 "torvik: this build has no desktop window yet; start it with --headless\n");
    return 2;
  }
  const int status = desktop::RunHeadless(app, io, *options);
  // Tasks of the app may still run on the loop's threads: nothing is torn down on the way
  // out, the process just ends.
  std::fflush(nullptr);
  std::_Exit(status);
}
