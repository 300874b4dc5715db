/*
 * Converts between the frames a TUN device with segmentation offload reads and writes (a
 * virtio-net header, then a packet) and plain IPv4 packets. SplitFrame reads the header. A plain
 * packet is copied and, when flagged, gets the checksum the kernel left open. A TCPv4 burst is cut
 * into segments of gso_size payload bytes, each with its own length, id, sequence number, flags
 * and both checksums. MergeForWrite goes the other way: it keeps a run of Segments, asks Continues
 * whether each next packet extends it, and turns each run into one burst frame or one plain frame.
 */
#include "platform/linux/tun_offload.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "base/big_endian.h"
#include "base/format.h"

namespace torvik::platform::offload {
namespace {

// TCP flag bits in byte 13 of the TCP header; SplitFrame strips FIN and PSH from every segment but
// the last, and CWR from every segment but the first.
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpCwr = 0x80;
constexpr uint8_t kProtocolTcp = 6;

// Reads two bytes in the machine's own order, which is how the virtio-net header fields are
// stored; memcpy avoids an unaligned load.
uint16_t LoadHost16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// The virtio-net header as ParseHeader reads it from the first kHeaderSize bytes of a frame, every
// field in host order.
struct Header {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};

Header ParseHeader(const uint8_t* p) {
  return {p[0], p[1], LoadHost16(p + 2), LoadHost16(p + 4), LoadHost16(p + 6), LoadHost16(p + 8)};
}

// Zeroes the header checksum before summing so the old value does not count, then stores the
// complemented sum over `ip_header` bytes.
void SetIpChecksum(uint8_t* ip, size_t ip_header) {
  Store16(ip + 10, 0);
  Store16(ip + 10, ChecksumFold(ChecksumAdd({ip, ip_header})));
}

// Sums the pseudo-header (addresses at IP bytes 12 to 19, protocol 6, TCP length) with the TCP
// header and payload; the field at TCP byte 16 is zeroed first, and `total` is the whole packet's
// length.
void SetTcpChecksum(uint8_t* ip, size_t ip_header, size_t total) {
  uint8_t* tcp = ip + ip_header;
  const size_t tcp_length = total - ip_header;
  uint32_t sum = ChecksumAdd({ip + 12, 8});  // source and destination
  sum += kProtocolTcp + static_cast<uint32_t>(tcp_length);
  Store16(tcp + 16, 0);
  Store16(tcp + 16, ChecksumFold(ChecksumAdd({tcp, tcp_length}, sum)));
}

void StoreHost16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// A TCP segment over IPv4 that may join a burst: no IP options, not a fragment, some
// payload, only ACK (and PSH) set, and right checksums.
struct Segment {
  // Points into the caller's packet, from which BurstFrame copies headers and payload, so the
  // packet must outlive the Segment.
  const std::vector<uint8_t>* packet = nullptr;
  // TCP header length in bytes, options included; payload is at least 1, since AsSegment refuses
  // empty segments.
  size_t tcp_header = 0;
  size_t payload = 0;
  // The IP identification and TCP sequence number, which Continues requires to rise by one and by
  // the payload length respectively.
  uint16_t id = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
};

constexpr uint8_t kTcpAck = 0x10;
// A burst's whole IP packet, headers included, must fit the 16-bit total length field; run_bytes
// in MergeForWrite counts the headers once plus every payload.
constexpr size_t kMaxBurst = 65535;
constexpr size_t kMaxSegments = 64;

// A checksum is right when the sum over the covered bytes, its own field included, folds to 0; the
// TCP sum starts from the pseudo-header, as in SetTcpChecksum.
bool ChecksumsHold(const std::vector<uint8_t>& p, size_t ip_header) {
  if (ChecksumFold(ChecksumAdd({p.data(), ip_header})) != 0) return false;
  uint32_t sum = ChecksumAdd({p.data() + 12, 8});
  sum += kProtocolTcp + static_cast<uint32_t>(p.size() - ip_header);
  return ChecksumFold(ChecksumAdd({p.data() + ip_header, p.size() - ip_header}, sum)) == 0;
}

// With the IP header fixed at 20 bytes, the TCP data offset sits at byte 32 and the flags at byte
// 33; the total length field must equal the vector's size.
std::optional<Segment> AsSegment(const std::vector<uint8_t>& p) {
  if (p.size() < 40 || p[0] != 0x45 || p[9] != kProtocolTcp) return std::nullopt;
  if (Load16(p.data() + 2) != p.size()) return std::nullopt;
  if (Load16(p.data() + 6) & 0x3FFF) return std::nullopt;  // MF or an offset: a fragment
  const size_t tcp_header = static_cast<size_t>(p[32] >> 4) * 4;
  // At least one payload byte is required, so a bare ACK always goes alone.
  if (tcp_header < 20 || p.size() <= 20 + tcp_header) return std::nullopt;
  const uint8_t flags = p[33];
  // Accepts exactly ACK or ACK|PSH; SYN, FIN, RST, URG, ECE or CWR makes the packet go alone.
  if ((flags & ~kTcpPsh) != kTcpAck) return std::nullopt;
  if (!ChecksumsHold(p, 20)) return std::nullopt;
  return Segment{
      &p,   tcp_header, p.size() - 20 - tcp_header, Load16(p.data() + 4), Load32(p.data() + 24),
      flags};
}

// Whether `next` continues the burst that `head` starts and `last` ends so far.
bool Continues(const Segment& head, const Segment& last, size_t count, size_t bytes,
               const Segment& next) {
  const auto& h = *head.packet;
  const auto& n = *next.packet;
  // Caps a run at kMaxSegments segments and kMaxBurst bytes; `bytes` already includes the head's
  // headers.
  if (count >= kMaxSegments || bytes + next.payload > kMaxBurst) return false;
  if (last.flags & kTcpPsh) return false;          // a push ends a burst
  // Every segment but the last must carry head.payload bytes, which BurstFrame uses as gso_size; a
  // shorter one may only end the run, because the next call then returns false.
  if (last.payload != head.payload) return false;  // so does a short segment
  if (next.payload > head.payload) return false;
  if (next.tcp_header != head.tcp_header) return false;
  if (next.seq != last.seq + static_cast<uint32_t>(last.payload)) return false;
  // SplitFrame gives segment i the id first_id + i, so ids must count up by one from the head,
  // wrapping at 16 bits: head 0xFFFE with count 2 wants 0x0000.
  if (next.id != static_cast<uint16_t>(head.id + count)) return false;
  // The same flow and the same header apart from what segmentation changes: TOS, flags
  // and fragment bits, TTL, addresses; ports, ack, window, urgent pointer, options.
  if (h[1] != n[1] || h[6] != n[6] || h[8] != n[8]) return false;
  if (std::memcmp(h.data() + 12, n.data() + 12, 8) != 0) return false;
  if (std::memcmp(h.data() + 20, n.data() + 20, 4) != 0) return false;
  if (std::memcmp(h.data() + 28, n.data() + 28, 4) != 0) return false;
  if (std::memcmp(h.data() + 34, n.data() + 34, 2) != 0) return false;
  // Starts at the urgent pointer (TCP byte 18) and runs to the end of the TCP header, so every
  // option is compared.
  if (std::memcmp(h.data() + 38, n.data() + 38, head.tcp_header - 18) != 0) return false;
  return true;
}

// The header stays all zero: no checksum to fill and no segmentation.
std::vector<uint8_t> PlainFrame(const std::vector<uint8_t>& packet) {
  std::vector<uint8_t> frame(kHeaderSize + packet.size());
  std::memcpy(frame.data() + kHeaderSize, packet.data(), packet.size());
  return frame;
}

// `run` holds at least two Segments accepted by Continues, so they share the head's headers apart
// from length, id, checksums and flags.
std::vector<uint8_t> BurstFrame(std::span<const Segment> run) {
  const Segment& head = run.front();
  const size_t headers = 20 + head.tcp_header;
  size_t total = headers;
  for (const auto& s : run) total += s.payload;
  std::vector<uint8_t> frame(kHeaderSize + total);
  uint8_t* ip = frame.data() + kHeaderSize;
  // The burst takes the head's headers, so its id and sequence number are the first segment's,
  // which is where SplitFrame starts counting.
  std::memcpy(ip, head.packet->data(), headers);
  size_t at = headers;
  for (const auto& s : run) {
    std::memcpy(ip + at, s.packet->data() + 20 + s.tcp_header, s.payload);
    at += s.payload;
  }
  Store16(ip + 2, static_cast<uint16_t>(total));
  SetIpChecksum(ip, 20);
  // The last segment's flags go on the burst; SplitFrame keeps PSH only on the last segment, so a
  // run ending in PSH splits back identically.
  ip[33] = run.back().flags;
  // The kernel completes the checksum: the field holds the pseudo-header sum.
  uint32_t pseudo = ChecksumAdd({ip + 12, 8});
  pseudo += kProtocolTcp + static_cast<uint32_t>(total - 20);
  // Stores the folded pseudo-header sum uncomplemented at TCP byte 16; with csum_start 20 and
  // csum_offset 16, the sum from the TCP header onward covers this field.
  Store16(ip + 36, static_cast<uint16_t>(~ChecksumFold(pseudo)));
  uint8_t* h = frame.data();
  h[0] = kNeedsChecksum;
  h[1] = kGsoTcpV4;
  // hdr_len covers the IP and TCP headers; gso_size is the head's payload, which every segment but
  // the last carries.
  StoreHost16(h + 2, static_cast<uint16_t>(headers));
  StoreHost16(h + 4, static_cast<uint16_t>(head.payload));
  StoreHost16(h + 6, 20);
  StoreHost16(h + 8, 16);
  return frame;
}

}  // namespace

// A run collects Segments until Continues refuses one or a non-segment arrives; flush then emits
// it as one plain or one burst frame, so output order follows input order.
std::vector<std::vector<uint8_t>> MergeForWrite(std::span<const std::vector<uint8_t>> packets) {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<Segment> run;
  size_t run_bytes = 0;
  auto flush = [&] {
    if (run.size() == 1) frames.push_back(PlainFrame(*run.front().packet));
    if (run.size() > 1) frames.push_back(BurstFrame(run));
    run.clear();
    run_bytes = 0;
  };
  for (const auto& packet : packets) {
    auto segment = AsSegment(packet);
    if (!segment) {
      flush();
      frames.push_back(PlainFrame(packet));
      continue;
    }
    // A refused segment closes the current run and starts the next one.
    if (!run.empty() && !Continues(run.front(), run.back(), run.size(), run_bytes, *segment)) {
      flush();
    }
    // A new run counts its headers once, ahead of its payloads.
    if (run.empty()) run_bytes = 20 + segment->tcp_header;
    run.push_back(*segment);
    run_bytes += segment->payload;
  }
  // Emits the run still open at the end.
  flush();
  return frames;
}

uint32_t ChecksumAdd(std::span<const uint8_t> data, uint32_t sum) {
  // A one's complement sum does not depend on byte order (RFC 1071): add the words as the
  // machine loads them, eight bytes at a time, and turn the folded result around once.
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint64_t wide = 0, wide2 = 0;  // two chains, so that the adds overlap
  for (; n >= 16; p += 16, n -= 16) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    // Adds each 64-bit load as two 32-bit halves; because 2^16 counts as 1 in one's-complement
    // arithmetic, summing halves gives the same folded result.
    wide += (a & 0xFFFFFFFF) + (a >> 32);
    wide2 += (b & 0xFFFFFFFF) + (b >> 32);
  }
  wide += wide2;
  for (; n >= 2; p += 2, n -= 2) {
    uint16_t word;
    std::memcpy(&word, p, 2);
    wide += word;
  }
  if (n == 1) {  // the first byte of a word padded with zero
    wide += std::endian::native == std::endian::little ? p[0] : uint32_t{p[0]} << 8;
  }
  while (wide >> 16) wide = (wide & 0xFFFF) + (wide >> 16);
  // On a little-endian machine the folded sum is byte-swapped into network order, and only then is
  // `sum` added.
  uint64_t total = std::endian::native == std::endian::little
                       ? __builtin_bswap16(static_cast<uint16_t>(wide))
                       : wide;
  total += sum;
  while (total >> 16) total = (total & 0xFFFF) + (total >> 16);
  // The second fold keeps the result at most 0xFFFF.
  return static_cast<uint32_t>(total);
}

// A sum over data that includes a right checksum folds to 0xFFFF, so this returns 0 for it.
uint16_t ChecksumFold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

Error SplitFrame(std::span<const uint8_t> frame, std::vector<std::vector<uint8_t>>& out) {
  if (frame.size() < kHeaderSize) return Errorf("offload: frame of %d bytes", frame.size());
  const Header h = ParseHeader(frame.data());
  const std::span<const uint8_t> packet = frame.subspan(kHeaderSize);
  // The ECN bit does not change how the packet is segmented, so it is masked off before the type
  // is chosen.
  const uint8_t gso = h.gso_type & ~kGsoEcn;

  if (gso == kGsoNone) {
    std::vector<uint8_t> plain(packet.begin(), packet.end());
    if (h.flags & kNeedsChecksum) {
      // The field holds the pseudo-header sum; the sum over the rest completes it.
      const size_t start = h.csum_start, field = size_t{h.csum_start} + h.csum_offset;
      if (start >= plain.size() || field + 2 > plain.size()) {
        return Errorf("offload: checksum at %d+%d in a packet of %d bytes", h.csum_start,
                      h.csum_offset, plain.size());
      }
      Store16(plain.data() + field,
              ChecksumFold(ChecksumAdd({plain.data() + start, plain.size() - start})));
    }
    out.push_back(std::move(plain));
    return {};
  }
  if (gso != kGsoTcpV4) return Errorf("offload: segmentation type %d", int(h.gso_type));

  // An IPv4 TCP burst: the headers of its first segment, then all the payload.
  if (packet.size() < 20 || packet[0] >> 4 != 4) return Error::New("offload: not IPv4");
  // IP options are allowed here, unlike in AsSegment, so the TCP header is found from the IHL.
  const size_t ip_header = static_cast<size_t>(packet[0] & 0x0F) * 4;
  if (ip_header < 20 || packet.size() < ip_header + 20 || packet[9] != kProtocolTcp) {
    return Error::New("offload: not TCP over IPv4");
  }
  const size_t tcp_header = static_cast<size_t>(packet[ip_header + 12] >> 4) * 4;
  const size_t headers = ip_header + tcp_header;
  if (tcp_header < 20 || packet.size() < headers) return Error::New("offload: short TCP header");
  const size_t mss = h.gso_size;
  if (mss == 0) return Error::New("offload: segment size 0");

  const size_t payload = packet.size() - headers;
  const uint16_t first_id = Load16(packet.data() + 4);
  const uint32_t first_seq = Load32(packet.data() + ip_header + 4);
  const uint8_t flags = packet[ip_header + 13];
  // Rounds up and yields one header-only segment for an empty payload: 3000 bytes at mss 1448 give
  // (3000 + 1447) / 1448 = 3 segments of 1448, 1448 and 104.
  const size_t segments = std::max<size_t>(1, (payload + mss - 1) / mss);
  for (size_t i = 0; i < segments; ++i) {
    const size_t offset = i * mss;
    // The inner min keeps the subtraction from wrapping for the single segment of an empty
    // payload.
    const size_t length = std::min(mss, payload - std::min(payload, offset));
    std::vector<uint8_t> segment(headers + length);
    std::memcpy(segment.data(), packet.data(), headers);
    if (length > 0) std::memcpy(segment.data() + headers, packet.data() + headers + offset, length);
    uint8_t* ip = segment.data();
    uint8_t* tcp = ip + ip_header;
    Store16(ip + 2, static_cast<uint16_t>(segment.size()));
    // Ids and sequence numbers count up from the burst's own and wrap: id 0xFFFF is followed by 0,
    // and a seq past 2^32 restarts from 0.
    Store16(ip + 4, static_cast<uint16_t>(first_id + i));
    Store32(tcp + 4, first_seq + static_cast<uint32_t>(offset));
    uint8_t segment_flags = flags;
    if (i + 1 < segments) segment_flags &= ~(kTcpFin | kTcpPsh);
    if (i > 0) segment_flags &= ~kTcpCwr;
    tcp[13] = segment_flags;
    SetIpChecksum(ip, ip_header);
    // The TCP checksum comes last, after the sequence number and flags it covers have been set.
    SetTcpChecksum(ip, ip_header, segment.size());
    out.push_back(std::move(segment));
  }
  return {};
}

}  // namespace torvik::platform::offload
