#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace torvik::tunnel {

// An address with a prefix length, as a room's virtual IP is written ("10.66.0.7/24").
struct Cidr {
  bool ipv6 = false;
  std::array<uint8_t, 16> address{};  // the host address; an IPv4 address uses bytes 0-3
  int prefix = 0;

  size_t Bytes() const { return ipv6 ? 16 : 4; }
  // The host address in its usual text form: 10.66.0.7, fd00::7.
  std::string AddressText() const;
  // The network mask, Bytes() long; the rest is zero.
  std::array<uint8_t, 16> Mask() const;
};

// Parses "address/prefix". The address is an IPv4 dotted quad (no leading zeros) or an IPv6
// address without a zone; the prefix is decimal and at most 32 or 128. Anything else:
// "invalid CIDR address: <text>".
Result<Cidr> ParseCIDR(std::string_view text);

// The address part of a CIDR text ("10.66.0.7/24" gives 10.66.0.7); "" when the text does
// not parse. This is how the user's own address is derived from the room's virtual IP.
std::string AddressOfCIDR(std::string_view text);

// The name used when the caller gives none.
inline constexpr std::string_view kDefaultAdapterName = "tun0";

// The adapter of a room: "torvik" followed by the last dot-separated part of the address
// text, that is the last octet (10.66.0.7 gives torvik7).
std::string AdapterName(std::string_view address_text);

// The first four bytes of the network mask as "%d.%d.%d.%d" (a /24 gives 255.255.255.0).
std::string MaskText(const Cidr& cidr);

// Gives the adapter `name` the host address and prefix of `cidr` and brings it up, then
// lets ICMP echo requests in on it where a host firewall would block them (that last step
// never fails Setup). Errors: "parse cidr: %w", or the step of the system that failed.
// Needs administrator rights. Blocks while system tools run.
Error Setup(const std::string& name, const std::string& cidr);

}  // namespace torvik::tunnel
