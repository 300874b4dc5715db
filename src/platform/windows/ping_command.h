#pragma once

#include <string>
#include <string_view>

#include "platform/process_runner.h"
#include "tunnel/ping.h"

// The Windows form of one reachability ping: the system's ping program, run through the
// command interpreter, and the reading of its English or Russian output.
namespace torvik::tunnel {

// cmd /c "chcp 65001 >nul 2>&1 && ping -n 1 -w 2000 <address>": the console switched to
// UTF-8 first, both of chcp's streams discarded. `address` must be an IP address literal:
// it becomes part of a command interpreter's text.
platform::Command WindowsPingCommand(std::string_view address);

// The result text of a ping whose program succeeded and printed `output`: "<1ms" for an
// average of 0, "12ms" for 12, "?" when the output has no summary line.
std::string ParseWindowsPingOutput(std::string_view output);

// One ping as the Windows client runs it: anything but an IP address literal gives
// "timeout" with an empty raw text and starts nothing; a program that cannot start or
// exits with non-zero gives "timeout". The raw text is the trimmed standard output.
PingResult WindowsPingHost(platform::ProcessRunner& runner, std::string_view address);

}  // namespace torvik::tunnel
