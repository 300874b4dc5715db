#pragma once

#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "platform/cidr.h"
#include "platform/process_runner.h"

// The Windows forms of the adapter set-up: the netsh command lines, the firewall rule and
// the error texts, as plain functions so that they are tested on every platform.
namespace torvik::platform {

// How long one netsh command may run before it is killed.
inline constexpr Duration kNetshTimeout = 15s;

// The inbound rule that lets ICMPv4 echo requests in, for every profile.
inline constexpr std::string_view kFirewallRuleName = "torvik-icmp-in";

// netsh interface ipv4 set address name=<name> source=static addr=<host> mask=<mask>
// gwmetric=0 — no gateway.
Command NetshSetAddressCommand(std::string_view name, const Cidr& cidr);

// netsh advfirewall firewall add rule name=torvik-icmp-in protocol=icmpv4:8,any dir=in
// action=allow profile=any
Command NetshFirewallRuleCommand();

// Setup as it runs on Windows, with netsh run through `runner` (output and errors
// captured together):
//   "parse cidr: %w"                   the CIDR text does not parse
//   "netsh set address: %w: %s"        the address command failed (error, trimmed output)
// A failing firewall command is ignored. The rule is added at every call, also when one of
// that name exists.
Error NetshSetup(ProcessRunner& runner, const std::string& name, const std::string& cidr);

// The step of the adapter creation on Windows that failed.
enum class WintunStep { kLoadLibrary, kCreateAdapter, kStartSession };

// The error of NewTUN on Windows: "create TUN %q: " followed by the driver layer's text,
// "Unable to load library: %w", "Error creating interface: %w" or
// "Error starting session: %w".
Error WintunCreateError(std::string_view name, WintunStep step, const Error& cause);

}  // namespace torvik::platform
