#pragma once

// With segmentation offload the kernel hands the adapter whole TCP bursts of up to 64 KB
// (one read instead of forty) behind a virtio-net header. The relay carries plain IP
// packets no larger than the MTU, so the burst is cut into those here, with the checksums
// the kernel left to us.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace torvik::platform::offload {

// struct virtio_net_hdr, in the host's byte order (little-endian machines only).
inline constexpr size_t kHeaderSize = 10;
inline constexpr uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
inline constexpr uint8_t kGsoNone = 0;
inline constexpr uint8_t kGsoTcpV4 = 1;
inline constexpr uint8_t kGsoEcn = 0x80;

// The largest frame a read can bring: the header and a 64 KB packet.
inline constexpr size_t kMaxFrame = kHeaderSize + 65535;

// Appends the IPv4 packets that `frame` (header + packet, as read from the device) stands
// for to `out`, each with complete checksums. Errors name what was malformed; the frame is
// then dropped.
Error SplitFrame(std::span<const uint8_t> frame, std::vector<std::vector<uint8_t>>& out);

// The frames to write for `packets` (plain IPv4 packets, in order): runs of TCP segments
// that continue one another in one flow become one burst with a segmentation header, which
// the kernel takes in one write and hands to the socket as one; every other packet goes
// alone behind an empty header. A segment is merged only when its checksums are right, so
// that the kernel's trust in the burst's checksum is never misplaced.
std::vector<std::vector<uint8_t>> MergeForWrite(std::span<const std::vector<uint8_t>> packets);

// The one's-complement sum of RFC 1071 over `data` (an even number of bytes, except for the
// last piece of a sum), added to `sum`; at most 0xFFFF.
uint32_t ChecksumAdd(std::span<const uint8_t> data, uint32_t sum = 0);
// Folds a sum into the 16-bit checksum field value (complemented).
uint16_t ChecksumFold(uint32_t sum);

}  // namespace torvik::platform::offload
