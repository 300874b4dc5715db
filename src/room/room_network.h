#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace torvik::room {

// The prefixes a room may have. A /31 or /32 leaves no host for a peer; anything wider than
// a /16 would let a relay fill the peer table (and its pings) with far more peers than any
// room seats.
inline constexpr int kMinRoomPrefix = 16;
inline constexpr int kMaxRoomPrefix = 30;

// The IPv4 network of the room, from the virtual IP that the service hands out
// ("10.66.0.7/24": our address 10.66.0.7 in 10.66.0.0/24). The relay is not trusted: the
// packets it forwards and the peers it announces are checked against this. Addresses are
// kept in host byte order. A plain value, cheap to copy; every method is const and
// allocation-free except Text.
class RoomNetwork {
 public:
  // The network of `virtual_ip`. Errors: the CIDR parser's for text that does not parse,
  // "room network <cidr> is not usable: it must be IPv4",
  // "room network /<n> is not usable: the prefix must be /16 to /30", and
  // "room address <a> is not usable: it is the network's own address" or
  // "...: it is the network's broadcast address".
  static Result<RoomNetwork> Parse(std::string_view virtual_ip);

  uint32_t address() const { return address_; }  // ours
  int prefix() const { return prefix_; }
  uint32_t network() const { return address_ & mask_; }
  uint32_t broadcast() const { return network() | ~mask_; }
  // How many addresses a member can have, ours included: 254 for a /24, 2 for a /30.
  size_t HostCount() const { return (size_t{1} << (32 - prefix_)) - 2; }

  // A member's address: inside the network, neither its own nor its broadcast address.
  bool IsHost(uint32_t address) const {
    return (address & mask_) == network() && address != network() && address != broadcast();
  }
  // The same for an address text, which must be a dotted quad without leading zeros, as
  // the relay and the service write them.
  bool IsHost(std::string_view address_text) const;

  // Whether a packet from the relay may enter the adapter: an IPv4 packet with its whole
  // header, from another member's address, to our address, the room's broadcast address,
  // 255.255.255.255 or a multicast group (224.0.0.0/4). Anything else would reach the
  // host's other addresses or be routed on. Reads only the header; never allocates.
  bool AdmitsInbound(std::span<const uint8_t> packet) const;

  // "10.66.0.0/24".
  std::string Text() const;

 private:
  uint32_t address_ = 0;
  uint32_t mask_ = 0;
  int prefix_ = 0;
};

// A dotted quad without leading zeros ("10.66.0.7"), in host byte order; nothing for any
// other text.
std::optional<uint32_t> ParseIPv4(std::string_view text);

// Host byte order to dotted quad.
std::string IPv4Text(uint32_t address);

}  // namespace torvik::room
