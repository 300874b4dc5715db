#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "address.h"

namespace torvik::relay {

// Why the relay did not forward a packet.
enum class DropReason {
  kNone,                // forwarded (possibly to nobody: a broadcast in a room of one)
  kTooShort,            // shorter than an IPv4 header
  kNotIpv4,             // IP version other than 4, or a header length below 20 bytes
  kSpoofedSource,       // the source address is not the sender's own
  kUnknownDestination,  // a unicast address that no other member holds
  kNotMember,           // the sender has left or been replaced (decided by the room registry)
};

const char* DropReasonText(DropReason reason);

struct Route {
  DropReason drop = DropReason::kNone;
  std::vector<uint32_t> recipients;  // addresses of the members that get the packet
};

// Decides where one packet from `sender` goes in a room whose members hold `members` (the
// sender's own address may be among them; it never receives its own packet).
// - unicast: to the member that holds the destination address;
// - the sender's subnet broadcast, 255.255.255.255 and multicast (224.0.0.0/4): to every
//   other member, since LAN games find each other that way.
// Pure: no I/O and no state, so it is tested and fuzzed on its own.
Route RoutePacket(std::span<const uint8_t> packet, const Ipv4Prefix& sender,
                  std::span<const uint32_t> members);
// The same, with the recipients in `recipients` (emptied first): a vector the caller keeps
// makes routing allocate nothing per packet.
DropReason RoutePacket(std::span<const uint8_t> packet, const Ipv4Prefix& sender,
                       std::span<const uint32_t> members, std::vector<uint32_t>* recipients);

}  // namespace torvik::relay
