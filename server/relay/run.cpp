// The relay's command lines (options.h), shared by torvik-relay and `torvik-server relay`.
#include "run.h"

#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "base/clock.h"
#include "base/format.h"
#include "base/log.h"
#include "options.h"
#include "server.h"
#include "token.h"

namespace torvik::relay {
namespace {

// Sets the expiry to ttl_seconds after the current wall-clock time in Unix seconds (now 1000, ttl
// 3600 gives expires 4600) and prints the token alone on stdout. A signing failure goes to stderr
// with status 1.
int IssueToken(const IssueTokenCommand& command, const std::string& secret,
               std::string_view program) {
  RelayClaims claims = command.claims;
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(SystemClock().WallNow().time_since_epoch())
          .count();
  claims.expires = now + command.ttl_seconds;
  auto token = IssueRelayToken(claims, secret);
  if (!token) {
    std::fprintf(stderr, "%s: %s\n", std::string(program).c_str(), token.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", token->c_str());
  return 0;
}

}  // namespace

// The secret and admission are written into the server options before the server is built, so
// Start sees them.
int ServeUntilSignal(ServeCommand command, std::string secret, std::string_view program,
                     Admission* admission, std::function<void(RelayServer&)> started,
                     std::function<void()> stopping) {
  Logger logger(SystemClock());
  command.server.secret = std::move(secret);
  command.server.admission = admission;
  RelayServer server(command.server, SystemClock(), logger.Func());

  // Listening for the signals before serving leaves no moment in which they would kill the
  // process instead of stopping it cleanly.
  asio::io_context signals_io;
  asio::signal_set signals(signals_io, SIGINT, SIGTERM);
  // The handler only logs; the stop comes from signals_io.run() returning once this single wait
  // completes.
  signals.async_wait([&logger](const boost::system::error_code& ec, int signal) {
    if (!ec) logger.Logf("relay: signal %d, stopping", signal);
  });

  // A failed Start returns 1 before `started`, so neither callback runs.
  if (auto err = server.Start()) {
    std::fprintf(stderr, "%s: %s\n", std::string(program).c_str(), err.Text().c_str());
    return 1;
  }
  if (started) started(server);
  std::printf("listening on %s\n", FormatEndpoint(server.endpoint()).c_str());
  // The flush makes the line visible at once to a parent reading a pipe, where stdout is fully
  // buffered.
  std::fflush(stdout);

  signals_io.run();
  // `stopping` runs while the server is still serving, before Stop.
  if (stopping) stopping();
  server.Stop();
  logger.Log("relay: stopped");
  return 0;
}

// Exit statuses: 2 for a bad command line (with usage), 1 when the secret cannot be loaded or a
// command fails, 0 otherwise.
int RunCommandLine(const std::vector<std::string>& args, std::string_view program) {
  const std::string name(program);
  auto command = ParseCommandLine(args);
  if (!command) {
    std::fprintf(stderr, "%s: %s\n\n%s", name.c_str(), command.error().Text().c_str(), kUsage);
    return 2;
  }
  if (std::holds_alternative<HelpCommand>(*command)) {
    std::printf("%s", kUsage);
    return 0;
  }
  std::string secret_file;
  // Help has already returned, so only these two commands reach here, and each names a secret
  // file.
  if (auto* serve = std::get_if<ServeCommand>(&*command)) secret_file = serve->secret_file;
  if (auto* issue = std::get_if<IssueTokenCommand>(&*command)) secret_file = issue->secret_file;
  // getenv yields null when the variable is unset; LoadSecret chooses between the file and the
  // variable.
  auto secret = LoadSecret(secret_file, std::getenv("TORVIK_RELAY_SECRET"));
  if (!secret) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), secret.error().Text().c_str());
    return 1;
  }
  if (auto* issue = std::get_if<IssueTokenCommand>(&*command)) {
    return IssueToken(*issue, *secret, program);
  }
  // Every other variant has returned by now, so std::get finds a ServeCommand.
  return ServeUntilSignal(std::get<ServeCommand>(*command), *secret, program);
}

}  // namespace torvik::relay
