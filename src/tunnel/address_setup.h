#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "platform/address_setup.h"
#include "platform/cidr.h"
#include "platform/tun_device.h"

namespace torvik::tunnel {

// The address records as the platform layer defines them.
using platform::Cidr;
using platform::MaskText;
using platform::ParseCIDR;

// The address part of a CIDR text ("10.66.0.7/24" gives 10.66.0.7); "" when the text does
// not parse. This is how the user's own address is derived from the room's virtual IP.
std::string AddressOfCIDR(std::string_view text);

// The adapter's name when the caller gives none ("tun0").
using platform::kDefaultAdapterName;

// The adapter of a room: "torvik" followed by the last dot-separated part of the address
// text, that is the last octet (10.66.0.7 gives torvik7).
std::string AdapterName(std::string_view address_text);

// The system's address set-up (platform::SetUpAdapterAddress): gives the adapter `name`
// the address of `cidr`, brings it up and lets pings in. Needs administrator rights; blocks
// while system tools run.
inline Error Setup(const std::string& name, const std::string& cidr) {
  return platform::SetUpAdapterAddress(name, cidr);
}

}  // namespace torvik::tunnel
