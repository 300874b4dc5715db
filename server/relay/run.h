#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "admission.h"
#include "options.h"

namespace torvik::relay {

class RelayServer;

// Serves `command` with `secret` until SIGINT or SIGTERM, printing "listening on HOST:PORT"
// first. `admission` (may be null: every good token is admitted) must outlive the call;
// `started`, when given, is called once the server listens and `stopping` before it stops.
// `program` prefixes error messages. Returns the process's exit status.
int ServeUntilSignal(ServeCommand command, std::string secret, std::string_view program,
                     Admission* admission = nullptr, std::function<void(RelayServer&)> started = {},
                     std::function<void()> stopping = {});

// Runs one of torvik-relay's command lines (options.h) to its end: `args` without the
// program's name; `program` prefixes error messages. Returns the process's exit status.
int RunCommandLine(const std::vector<std::string>& args, std::string_view program);

}  // namespace torvik::relay
