// `torvik-server relay`: a relay node that admits what the service's database says.
#include <cstdio>
#include <cstdlib>

#include "base/clock.h"
#include "base/log.h"
#include "relay/options.h"
#include "relay/run.h"
#include "relay/server.h"
#include "service/cli/serve.h"
#include "service/node/store_admission.h"
#include "service/storage/store.h"

namespace torvik::service {

// Runs a relay whose admission follows the service's database, and returns 1 when the secret or
// the database cannot be loaded.
int RunRelayNode(const RelayCommand& command) {
  constexpr char kProgram[] = "torvik-server relay";
  auto parsed = relay::ParseCommandLine(command.args);
  // get_if yields null both for a parse error and for any command other than serve.
  auto* serve = parsed ? std::get_if<relay::ServeCommand>(&*parsed) : nullptr;
  // Help, token issuing and refused command lines need no database.
  if (!serve) return relay::RunCommandLine(command.args, kProgram);

  // The secret is loaded before the database is opened, so a bad secret fails without connecting
  // to the database.
  auto secret = relay::LoadSecret(serve->secret_file, std::getenv("TORVIK_RELAY_SECRET"));
  if (!secret) {
    std::fprintf(stderr, "%s: %s\n", kProgram, secret.error().Text().c_str());
    return 1;
  }
  auto store = OpenStore(command.db);
  if (!store) {
    std::fprintf(stderr, "%s: open database: %s\n", kProgram, store.error().Text().c_str());
    return 1;
  }
  Logger logger(SystemClock());
  StoreAdmission admission(**store, SystemClock(), logger.Func());
  return relay::ServeUntilSignal(
      *serve, *secret, kProgram, &admission,
      [&admission](relay::RelayServer& server) {
        // The admission can be given its way of closing sessions only once the server exists, and
        // it is started after that, in this order.
        admission.SetClose(ClosingOn(server));
        admission.Start();
      },
      [&admission] { admission.Stop(); });
}

}  // namespace torvik::service
