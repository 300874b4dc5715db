#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace torvik::platform {

// A program and its arguments. Each argument reaches the program as one element of its
// argument vector: nothing is ever handed to a command interpreter, so spaces, quotes or
// shell characters inside an argument mean nothing special.
struct Command {
  // An absolute path, or a bare name that the system runner looks up in the system's own
  // program folders only (never in $PATH, which the user controls); see SystemProgramPath.
  std::string program;
  std::vector<std::string> args;

  bool operator==(const Command&) const = default;
};

// Which of the child's output streams end up in ProcessResult::output. A stream that is
// not captured is discarded; standard input is always empty.
enum class Capture { kStdout, kStdoutAndStderr };

// How long a child may run when the caller names no limit.
inline constexpr Duration kDefaultProcessTimeout = 10s;

// How one command runs.
struct RunOptions {
  Capture capture = Capture::kStdout;
  // The child is killed once this much time has passed...
  Duration timeout = kDefaultProcessTimeout;
  // ...or as soon as this context ends.
  Context ctx = Context::Background();
};

struct ProcessResult {
  std::string output;  // what the child wrote, in the order written (at most 1 MiB)
  int exit_code = -1;  // -1 when the child did not start, was killed or ended by a signal
  // Empty when the child exited with 0. Otherwise "exit status N", "signal: N", "killed
  // after 5s" (the deadline), the context's error, or why the child could not be started
  // (`exec: "netsh": no such file or directory`).
  Error error;
};

// Runs external programs and waits for them. Run blocks the calling thread until the child
// has exited, its deadline has passed or its context has ended; in the last two cases the
// child is killed and reaped before Run returns. Never call it on the event loop's threads:
// hand it to a BlockingPool (RunBlocking). Safe from any thread.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual ProcessResult Run(const Command& command, const RunOptions& options) = 0;
};

// The absolute path at which the system runner starts `program`: an absolute path as it is,
// a bare name found in the system's program folders (on Linux /usr/sbin, /usr/bin, /sbin,
// /bin, in that order), looked up once per name for the life of the process; "" when there
// is no such program. Relative paths are never run.
std::string SystemProgramPath(const std::string& program);

// The runner of this operating system. Implemented per system under
// platform/<os>/process_runner.cpp.
ProcessRunner& SystemProcessRunner();

}  // namespace torvik::platform
