#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace torvik::relay_load {

// The smallest packet we send: an IPv4 header, a UDP header, then the quiet members'
// sequence number and send time.
inline constexpr size_t kIpv4HeaderSize = 20;
inline constexpr size_t kStampOffset = kIpv4HeaderSize + 8;
inline constexpr size_t kMinPacketSize = kStampOffset + 16;

// Writes an IPv4/UDP packet of out.size() bytes (at least kMinPacketSize) from `source` to
// `destination` (host byte order), with a valid header checksum and zeros after the headers.
void WriteUdpPacket(uint32_t source, uint32_t destination, std::span<uint8_t> out);

// The sequence number and the send time (steady clock, nanoseconds) after the headers.
void WriteStamp(std::span<uint8_t> packet, uint64_t sequence, int64_t sent_ns);
bool ReadStamp(std::span<const uint8_t> packet, uint64_t* sequence, int64_t* sent_ns);

// 10.66.0.N
inline uint32_t MemberAddress(int n) {
  return (10u << 24) | (66u << 16) | static_cast<uint32_t>(n);
}

}  // namespace torvik::relay_load
