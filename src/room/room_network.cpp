/*
 * Holds the room's IPv4 network and judges relayed packets and addresses by it. Parse checks the
 * family, the prefix range and that our own address is a host, then stores address, prefix and
 * mask in host byte order. IsHost and AdmitsInbound compare values against those fields, reading
 * packet addresses with Load32. ParseIPv4 and IPv4Text convert dotted quads to and from that
 * order.
 */
#include "room/room_network.h"

#include "base/big_endian.h"
#include "base/format.h"
#include "platform/cidr.h"

namespace torvik::room {
namespace {

constexpr uint32_t kLimitedBroadcast = 0xffffffff;

bool IsMulticast(uint32_t address) { return (address >> 28) == 0xe; }  // 224.0.0.0/4

}  // namespace

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    size_t digits = 0;
    uint32_t value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + static_cast<uint32_t>(text[digits] - '0');
      // More than three digits fails at once, which also keeps value far from overflow before the
      // 255 check.
      if (++digits > 3) return std::nullopt;
    }
    // A part of several digits that starts with '0' is rejected, so "010" fails while "0" passes.
    if (digits == 0 || value > 255 || (digits > 1 && text.front() == '0')) return std::nullopt;
    text.remove_prefix(digits);
    address = (address << 8) | value;
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

std::string IPv4Text(uint32_t address) {
  return Format("%d.%d.%d.%d", address >> 24, (address >> 16) & 0xff, (address >> 8) & 0xff,
                address & 0xff);
}

Result<RoomNetwork> RoomNetwork::Parse(std::string_view virtual_ip) {
  auto cidr = platform::ParseCIDR(virtual_ip);
  if (!cidr) return cidr.error();
  if (cidr->ipv6) return Errorf("room network %s is not usable: it must be IPv4", virtual_ip);
  if (cidr->prefix < kMinRoomPrefix || cidr->prefix > kMaxRoomPrefix) {
    return Errorf("room network /%d is not usable: the prefix must be /%d to /%d", cidr->prefix,
                  kMinRoomPrefix, kMaxRoomPrefix);
  }
  RoomNetwork net;
  net.address_ = Load32(cidr->address.data());
  net.prefix_ = cidr->prefix;
  // The prefix is 16 to 30 here, so the shift count stays defined; a /24 gives 0xFFFFFF00.
  net.mask_ = ~uint32_t{0} << (32 - cidr->prefix);
  if (net.address_ == net.network()) {
    return Errorf("room address %s is not usable: it is the network's own address",
                  IPv4Text(net.address_));
  }
  if (net.address_ == net.broadcast()) {
    return Errorf("room address %s is not usable: it is the network's broadcast address",
                  IPv4Text(net.address_));
  }
  return net;
}

bool RoomNetwork::IsHost(std::string_view address_text) const {
  auto address = ParseIPv4(address_text);
  return address && IsHost(*address);
}

bool RoomNetwork::AdmitsInbound(std::span<const uint8_t> packet) const {
  constexpr size_t kMinHeader = 20;
  if (packet.size() < kMinHeader || (packet[0] >> 4) != 4) return false;
  // The low nibble counts 32-bit words: 0x45 gives 20 bytes and 0x46 gives 24; fewer than 20 or
  // more than the packet holds is rejected.
  const size_t header = size_t{packet[0] & 0x0fu} * 4;
  if (header < kMinHeader || header > packet.size()) return false;
  const uint32_t source = Load32(packet.data() + 12);
  const uint32_t destination = Load32(packet.data() + 16);
  // A packet in our own name can only be forged.
  if (!IsHost(source) || source == address_) return false;
  return destination == address_ || destination == broadcast() ||
         destination == kLimitedBroadcast || IsMulticast(destination);
}

std::string RoomNetwork::Text() const { return IPv4Text(network()) + Format("/%d", prefix_); }

}  // namespace torvik::room
