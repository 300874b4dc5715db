#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace torvik::relay {

// Runs one of torvik-relay's command lines (options.h) to its end: `args` without the
// program's name; `program` prefixes error messages. Returns the process's exit status.
int RunCommandLine(const std::vector<std::string>& args, std::string_view program);

}  // namespace torvik::relay
