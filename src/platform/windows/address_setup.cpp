// The logic half of address set-up on Windows (the netsh commands, their errors and the
// adapter creation error texts), plain text built and tested on every system;
// address_setup_system.cpp runs it.
#include "platform/windows/address_setup.h"

#include "base/format.h"
#include "base/strings.h"

namespace torvik::platform {
namespace {}  // namespace

Command NetshSetAddressCommand(std::string_view name, const Cidr& cidr) {
  return {"netsh",
          {"interface", "ipv4", "set", "address", "name=" + std::string(name), "source=static",
           "addr=" + cidr.AddressText(), "mask=" + MaskText(cidr), "gwmetric=0"}};
}

Command NetshFirewallRuleCommand() {
  return {"netsh",
          {"advfirewall", "firewall", "add", "rule", "name=" + std::string(kFirewallRuleName),
           "protocol=icmpv4:8,any", "dir=in", "action=allow", "profile=any"}};
}

Error NetshSetup(ProcessRunner& runner, const std::string& name, const std::string& cidr_text) {
  // The CIDR is parsed before any command runs, so bad text starts no process.
  auto cidr = ParseCIDR(cidr_text);
  if (!cidr) return Errorf("parse cidr: %w", cidr.error());
  const RunOptions options{.capture = Capture::kStdoutAndStderr, .timeout = kNetshTimeout};
  auto set = runner.Run(NetshSetAddressCommand(name, *cidr), options);
  // The output is trimmed so that netsh's leading and trailing blank lines and CRLFs do not end up
  // in the message.
  if (set.error) return Errorf("netsh set address: %w: %s", set.error, TrimAsciiSpace(set.output));
  // The result is discarded, so a refused or missing firewall rule never fails the set-up.
  runner.Run(NetshFirewallRuleCommand(), options);
  return {};
}

// Wraps the cause with %w twice, first in the step's text and then under the adapter name, so the
// error still matches the cause.
Error WintunCreateError(std::string_view name, WintunStep step, const Error& cause) {
  Error layer;
  switch (step) {
    case WintunStep::kLoadLibrary:
      layer = Errorf("Unable to load library: %w", cause);
      break;
    case WintunStep::kCreateAdapter:
      layer = Errorf("Error creating interface: %w", cause);
      break;
    case WintunStep::kStartSession:
      layer = Errorf("Error starting session: %w", cause);
      break;
  }
  return Errorf("create TUN %q: %w", name, layer);
}

}  // namespace torvik::platform
