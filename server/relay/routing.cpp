/*
 * Decides for one packet whether it is dropped and, if not, which member addresses receive it.
 * Checks run in a fixed order: IP version, total length, header length, source address, then
 * destination. The first failing check names the DropReason. A to-everyone destination fans out to
 * every other member. Any other destination must be exactly one member's address. The overload
 * taking a recipients vector does the work, and the Route overload wraps it.
 */
#include "routing.h"

#include <algorithm>

namespace torvik::relay {
namespace {

// The smallest legal IPv4 header (IHL 5 words); anything shorter cannot hold the source and
// destination read below.
constexpr size_t kMinHeader = 20;

// Assembles the address from four bytes in network order; callers have already checked the packet
// has at least 20 bytes, so offsets 12 and 16 are in range.
uint32_t ReadAddress(std::span<const uint8_t> packet, size_t offset) {
  return uint32_t{packet[offset]} << 24 | uint32_t{packet[offset + 1]} << 16 |
         uint32_t{packet[offset + 2]} << 8 | uint32_t{packet[offset + 3]};
}

bool IsToEveryone(uint32_t destination, const Ipv4Prefix& sender) {
  uint32_t broadcast = 0;
  return destination == 0xffffffffu || (destination & 0xf0000000u) == 0xe0000000u ||
         (SubnetBroadcast(sender, &broadcast) && destination == broadcast);
}

}  // namespace

// Text for logs; the trailing return covers a value outside the enumerators.
const char* DropReasonText(DropReason reason) {
  switch (reason) {
    case DropReason::kNone:
      return "forwarded";
    case DropReason::kTooShort:
      return "shorter than an IPv4 header";
    case DropReason::kNotIpv4:
      return "not IPv4";
    case DropReason::kSpoofedSource:
      return "source is not the sender's address";
    case DropReason::kUnknownDestination:
      return "unknown destination";
    case DropReason::kNotMember:
      return "sender is not in the room";
  }
  return "unknown";
}

Route RoutePacket(std::span<const uint8_t> packet, const Ipv4Prefix& sender,
                  std::span<const uint32_t> members) {
  Route route;
  route.drop = RoutePacket(packet, sender, members, &route.recipients);
  return route;
}

DropReason RoutePacket(std::span<const uint8_t> packet, const Ipv4Prefix& sender,
                       std::span<const uint32_t> members, std::vector<uint32_t>* recipients) {
  recipients->clear();
  // The version is checked before the length, so a short non-IPv4 packet reports kNotIpv4; an
  // empty packet skips this check and reports kTooShort.
  if (!packet.empty() && packet[0] >> 4 != 4) return DropReason::kNotIpv4;
  if (packet.size() < kMinHeader) return DropReason::kTooShort;
  // The low nibble of byte 0 counts 32-bit words: 0x45 gives 20 bytes, and 0x46 gives 24, which a
  // 20-byte packet then fails as kTooShort.
  size_t header_length = size_t{packet[0] & 0x0fu} * 4;
  if (header_length < kMinHeader) return DropReason::kNotIpv4;
  if (packet.size() < header_length) return DropReason::kTooShort;
  // The source is checked before the destination is classified, so a forged source is dropped even
  // when the packet is broadcast.
  if (ReadAddress(packet, 12) != sender.address) return DropReason::kSpoofedSource;

  uint32_t destination = ReadAddress(packet, 16);
  if (IsToEveryone(destination, sender)) {
    // The sender is skipped and repeated member addresses are added once, so a room holding only
    // the sender forwards to nobody yet still reports kNone.
    for (uint32_t member : members) {
      if (member != sender.address &&
          std::find(recipients->begin(), recipients->end(), member) == recipients->end()) {
        recipients->push_back(member);
      }
    }
    return DropReason::kNone;
  }
  // A unicast back to the sender, or to an address no member holds, goes nowhere.
  if (destination == sender.address ||
      std::find(members.begin(), members.end(), destination) == members.end()) {
    return DropReason::kUnknownDestination;
  }
  recipients->push_back(destination);
  return DropReason::kNone;
}

}  // namespace torvik::relay
