#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace torvik::relay {

// An IPv4 address with the prefix length of its network, as a relay token names a
// member's virtual address ("10.66.0.7/24"). The address is in host byte order.
struct Ipv4Prefix {
  uint32_t address = 0;
  int length = 32;

  friend bool operator==(const Ipv4Prefix&, const Ipv4Prefix&) = default;
};

// A dotted quad of four decimal numbers 0-255 without leading zeros ("10.66.0.7").
Result<uint32_t> ParseIpv4(std::string_view text);

// A dotted quad, "/" and a prefix length 0-32. The address may have host bits set: it is a
// member's own address, not a network.
Result<Ipv4Prefix> ParseIpv4Prefix(std::string_view text);

std::string FormatIpv4(uint32_t address);

// The directed broadcast address of the prefix's network; none for /31 and /32, which have
// no broadcast address.
bool SubnetBroadcast(const Ipv4Prefix& prefix, uint32_t* broadcast);

}  // namespace torvik::relay
