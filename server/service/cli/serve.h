#pragma once

#include "service/cli/options.h"

namespace torvik::service {

// Runs the service until SIGINT or SIGTERM; the process's exit status.
int RunServe(const ServeCommand& command);

// Runs a relay node that follows the rooms of `command.db` until SIGINT or SIGTERM (help and
// token issuing as torvik-relay does them); the process's exit status.
int RunRelayNode(const RelayCommand& command);

// Adds to a balance and prints the new one; the process's exit status.
int RunCredit(const CreditCommand& command);

// Writes a new release signing key and prints its public half; the process's exit status.
int RunReleaseKey(const ReleaseKeyCommand& command);

}  // namespace torvik::service
