#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace torvik::platform {

// A program and its arguments. Each argument reaches the program as one element of its
// argument vector: nothing is ever handed to a command interpreter, so spaces, quotes or
// shell characters inside an argument mean nothing special.
struct Command {
  std::string program;  // a path, or a name looked up in $PATH
  std::vector<std::string> args;

  bool operator==(const Command&) const = default;
};

// Which of the child's output streams end up in ProcessResult::output. A stream that is
// not captured is discarded; standard input is always empty.
enum class Capture { kStdout, kStdoutAndStderr };

struct ProcessResult {
  std::string output;  // what the child wrote, in the order written (at most 1 MiB)
  int exit_code = -1;  // -1 when the child did not start or was ended by a signal
  // Empty when the child exited with 0. Otherwise "exit status N", "signal: N", or why the
  // child could not be started (`exec: "netsh": no such file or directory`).
  Error error;
};

// Runs external programs and waits for them. The system implementation blocks the calling
// thread until the child has exited; use it for short commands only.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual ProcessResult Run(const Command& command, Capture capture) = 0;
};

// The runner of this operating system.
ProcessRunner& SystemProcessRunner();

}  // namespace torvik::platform
