// torvik-server: the service behind torvik.lan clients, with a relay of its own. See
// cli/options.h for the command lines.
#include <cstdio>

#include "service/cli/options.h"
#include "service/cli/serve.h"

int main(int argc, char** argv) {
  using namespace torvik::service;
  auto command = ParseServerCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!command) {
    std::fprintf(stderr, "torvik-server: %s\n\n%s", command.error().Text().c_str(), kServerUsage);
    return 2;
  }
  if (std::holds_alternative<ServerHelpCommand>(*command)) {
    std::printf("%s", kServerUsage);
    return 0;
  }
  if (auto* relay = std::get_if<RelayCommand>(&*command)) {
    return RunRelayNode(*relay);
  }
  if (auto* credit = std::get_if<CreditCommand>(&*command)) return RunCredit(*credit);
  if (auto* key = std::get_if<ReleaseKeyCommand>(&*command)) return RunReleaseKey(*key);
  return RunServe(std::get<ServeCommand>(*command));
}
