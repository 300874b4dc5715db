#pragma once

#include <string>

#include "base/error.h"

namespace torvik::platform {

// Gives the adapter `name` the host address and prefix of `cidr` (ParseCIDR) and brings it
// up, then lets ICMP echo requests in on it where a host firewall would block them (that
// last step never fails the set-up). Errors: "parse cidr: %w", or the step of the system
// that failed. Needs administrator rights. Blocks while system tools run; every tool has a
// deadline. Implemented per system under platform/<os>/address_setup.cpp.
Error SetUpAdapterAddress(const std::string& name, const std::string& cidr);

}  // namespace torvik::platform
