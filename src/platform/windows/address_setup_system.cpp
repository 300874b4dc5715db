// Address set-up on Windows: netsh for the address and the firewall rule.
#include "platform/address_setup.h"
#include "platform/process_runner.h"
#include "platform/windows/address_setup.h"

namespace torvik::platform {

Error SetUpAdapterAddress(const std::string& name, const std::string& cidr) {
  return NetshSetup(SystemProcessRunner(), name, cidr);
}

}  // namespace torvik::platform
