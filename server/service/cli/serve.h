#pragma once

#include "service/cli/options.h"

namespace torvik::service {

// Runs the service until SIGINT or SIGTERM; the process's exit status.
int RunServe(const ServeCommand& command);

// Adds to a balance and prints the new one; the process's exit status.
int RunCredit(const CreditCommand& command);

}  // namespace torvik::service
