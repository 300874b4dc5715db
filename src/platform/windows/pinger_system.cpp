// Pings on Windows: the system's ping program, each run on a thread of the pinger's own.
#include "platform/pinger.h"
#include "platform/process_runner.h"
#include "platform/windows/pinger.h"

namespace torvik::platform {

std::shared_ptr<Pinger> NewSystemPinger(Clock&) {
  return std::make_shared<CommandPinger>(SystemProcessRunner());
}

}  // namespace torvik::platform
