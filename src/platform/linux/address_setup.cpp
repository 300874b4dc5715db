// Address set-up on Linux: rtnetlink for the address and the link, and a firewall rule for
// incoming pings where a host firewall is active.
#include "platform/address_setup.h"

#include "base/format.h"
#include "platform/cidr.h"
#include "platform/linux/tun_firewall.h"
#include "platform/linux/tun_netlink.h"
#include "platform/process_runner.h"

namespace torvik::platform {

Error SetUpAdapterAddress(const std::string& name, const std::string& cidr_text) {
  auto cidr = ParseCIDR(cidr_text);
  if (!cidr) return Errorf("parse cidr: %w", cidr.error());
  auto index = netlink::InterfaceIndex(name);
  if (!index) return Errorf("set address: %w", index.error());
  if (Error err = netlink::AddAddress(*index, *cidr)) return Errorf("set address: %w", err);
  if (Error err = netlink::SetLinkUp(*index)) return Errorf("set link up: %w", err);
  AllowIcmpEcho(SystemProcessRunner(), name);
  return {};
}

}  // namespace torvik::platform
