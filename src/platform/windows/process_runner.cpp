// Child processes on Windows: not written yet. Every run fails at once with a clear error,
// which each caller already treats as a tool that could not start.
#include "platform/process_runner.h"

#include "base/format.h"

namespace torvik::platform {
namespace {

class UnavailableProcessRunner final : public ProcessRunner {
 public:
  ProcessResult Run(const Command& command, const RunOptions&) override {
    ProcessResult result;
    result.error = Errorf("exec: %q: not available on this platform yet", command.program);
    return result;
  }
};

}  // namespace

std::string SystemProgramPath(const std::string&) { return ""; }

ProcessRunner& SystemProcessRunner() {
  static UnavailableProcessRunner runner;
  return runner;
}

}  // namespace torvik::platform
