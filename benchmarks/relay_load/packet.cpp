/*
 * Builds the IPv4/UDP packets the load members send, and writes and reads the stamp that follows
 * their headers. WriteUdpPacket zeroes the whole buffer, fills in the headers and then computes
 * the checksum over the finished IPv4 header. WriteStamp and ReadStamp copy raw host-order
 * integers at kStampOffset.
 */
#include "packet.h"

#include <algorithm>
#include <cstring>

#include "base/big_endian.h"

namespace torvik::relay_load {
namespace {

// Ones' complement sum of the header's ten big-endian 16-bit words, with carries folded back in
// and the result inverted. The checksum field must still be zero when this runs.
uint16_t HeaderChecksum(const uint8_t* header) {
  uint32_t sum = 0;
  for (size_t i = 0; i < kIpv4HeaderSize; i += 2) sum += uint32_t{header[i]} << 8 | header[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

void WriteUdpPacket(uint32_t source, uint32_t destination, std::span<uint8_t> out) {
  std::fill(out.begin(), out.end(), 0);
  uint8_t* ip = out.data();
  const auto total = static_cast<uint16_t>(out.size());
  ip[0] = 0x45;  // version 4, 20-byte header
  Store16(ip + 2, total);
  ip[6] = 0x40;  // don't fragment
  ip[8] = 64;    // TTL
  ip[9] = 17;    // UDP
  Store32(ip + 12, source);
  Store32(ip + 16, destination);
  Store16(ip + 10, HeaderChecksum(ip));
  uint8_t* udp = ip + kIpv4HeaderSize;
  Store16(udp, 40000);
  Store16(udp + 2, 40000);
  // The UDP length leaves out the IPv4 header, so a 100-byte packet gets 80. The UDP checksum
  // stays zero from the fill.
  Store16(udp + 4, static_cast<uint16_t>(total - kIpv4HeaderSize));
}

void WriteStamp(std::span<uint8_t> packet, uint64_t sequence, int64_t sent_ns) {
  std::memcpy(packet.data() + kStampOffset, &sequence, 8);
  std::memcpy(packet.data() + kStampOffset + 8, &sent_ns, 8);
}

bool ReadStamp(std::span<const uint8_t> packet, uint64_t* sequence, int64_t* sent_ns) {
  if (packet.size() < kMinPacketSize) return false;
  std::memcpy(sequence, packet.data() + kStampOffset, 8);
  std::memcpy(sent_ns, packet.data() + kStampOffset + 8, 8);
  return true;
}

}  // namespace torvik::relay_load
