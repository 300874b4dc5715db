#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace torvik::platform {

// An address with a prefix length, as a room's virtual IP is written ("10.66.0.7/24").
struct Cidr {
  bool ipv6 = false;
  std::array<uint8_t, 16> address{};  // the host address; an IPv4 address uses bytes 0-3
  int prefix = 0;

  size_t Bytes() const { return ipv6 ? 16 : 4; }
  // The host address in its usual text form (RFC 5952 for IPv6): 10.66.0.7, fd00::7.
  std::string AddressText() const;
  // The network mask, Bytes() long; the rest is zero.
  std::array<uint8_t, 16> Mask() const;
};

// Parses "address/prefix". The address is an IPv4 dotted quad (no leading zeros) or an IPv6
// address without a zone; the prefix is decimal and at most 32 or 128. Anything else:
// "invalid CIDR address: <text>".
Result<Cidr> ParseCIDR(std::string_view text);

// The first four bytes of the network mask as "%d.%d.%d.%d" (a /24 gives 255.255.255.0).
std::string MaskText(const Cidr& cidr);

}  // namespace torvik::platform
