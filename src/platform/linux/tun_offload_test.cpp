/*
 * Tests the offload conversions against separate byte-by-byte reference code. The fast checksum is
 * checked against a plain sum, and SplitFrame against a hand-built TCP burst, a UDP packet with an
 * open checksum and malformed frames. MergeForWrite is checked by splitting its frames again and
 * comparing the result with the input. TcpBurst builds the burst the kernel would hand over,
 * Header builds the virtio-net header in host order, and Segments gives the packets SplitFrame
 * cuts from a burst, which the merge tests feed back in. The last test repeats, skips, damages and
 * truncates segments at random and checks that each packet comes back unchanged and in order.
 */
#include "platform/linux/tun_offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace torvik::platform::offload {
namespace {

using Bytes = std::vector<uint8_t>;

// A plain 16-bit one's-complement sum, written apart from the code under test.
uint16_t Verify(const uint8_t* data, size_t size, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < size; i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
  if (size % 2) sum += uint32_t(data[size - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Checks the TCP checksum of a whole IPv4 packet: the pseudo-header sums the address words at
// bytes 12 to 19, protocol 6 and the TCP length, and a right checksum makes Verify return 0.
uint16_t TcpVerify(const Bytes& p) {
  const size_t ihl = (p[0] & 0x0F) * 4;
  uint32_t pseudo = 0;
  for (int i = 12; i < 20; i += 2) pseudo += uint32_t(p[i]) << 8 | p[i + 1];
  pseudo += 6 + uint32_t(p.size() - ihl);
  return Verify(p.data() + ihl, p.size() - ihl, pseudo);
}

// Reads a 32-bit field in network order, such as the sequence number at byte 24.
uint32_t Get32(const Bytes& p, size_t at) {
  return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}

// Builds a virtio-net header the way SplitFrame parses it, with the 16-bit fields copied in host
// order.
Bytes Header(uint8_t flags, uint8_t gso, uint16_t hdr_len, uint16_t gso_size, uint16_t csum_start,
             uint16_t csum_offset) {
  Bytes h(kHeaderSize);
  h[0] = flags;
  h[1] = gso;
  std::memcpy(&h[2], &hdr_len, 2);
  std::memcpy(&h[4], &gso_size, 2);
  std::memcpy(&h[6], &csum_start, 2);
  std::memcpy(&h[8], &csum_offset, 2);
  return h;
}

// IPv4 10.66.0.1 -> 10.66.0.2, id 0xfffe, TCP with 12 bytes of options, seq 0xfffffc00
// (wraps), `flags` (ACK|PSH|CWR), and `payload` bytes counting up.
Bytes TcpBurst(size_t payload, uint8_t flags = 0x80 | 0x18) {
  // Both checksums stay zero, since SplitFrame computes them for each segment.
  Bytes p(20 + 32 + payload);
  p[0] = 0x45;
  p[4] = 0xff, p[5] = 0xfe;
  p[6] = 0x40;  // DF
  p[8] = 64;
  p[9] = 6;
  const uint8_t addresses[] = {10, 66, 0, 1, 10, 66, 0, 2};
  std::memcpy(&p[12], addresses, 8);
  uint8_t* tcp = &p[20];
  tcp[0] = 0x9c, tcp[1] = 0x40, tcp[2] = 0x14, tcp[3] = 0x51;
  tcp[4] = 0xff, tcp[5] = 0xff, tcp[6] = 0xfc, tcp[7] = 0x00;
  // A data offset of 8 words gives a 32-byte TCP header with 12 option bytes, so the headers total
  // 52.
  tcp[12] = 8 << 4;
  tcp[13] = flags;
  tcp[20] = 1, tcp[21] = 1, tcp[22] = 8, tcp[23] = 10;  // NOP NOP timestamps
  for (size_t i = 0; i < payload; ++i) p[52 + i] = static_cast<uint8_t>(i * 7);
  return p;
}

Bytes Frame(const Bytes& header, const Bytes& packet) {
  Bytes frame = header;
  frame.insert(frame.end(), packet.begin(), packet.end());
  return frame;
}

// The fast sum against the plain one: every length around the word and block edges, from
// every alignment, with and without a carried-in partial sum.
TEST(TunOffloadTest, TheChecksumMatchesAPlainSumForEveryLengthAndAlignment) {
  std::mt19937 random(7);
  Bytes data(2100);
  for (auto& byte : data) byte = static_cast<uint8_t>(random());
  // Offsets 1 and 3 misalign the loads; sizes up to 70 cross several 16-byte blocks, the 2-byte
  // tail and an odd last byte; 0x3FFFE is a carried sum wider than 16 bits.
  for (size_t offset : {0u, 1u, 3u}) {
    for (size_t size = 0; size <= 70; ++size) {
      for (uint32_t carried : {0u, 0xFFFFu, 0x3FFFEu}) {
        SCOPED_TRACE(testing::Message()
                     << "offset " << offset << " size " << size << " sum " << carried);
        EXPECT_EQ(ChecksumFold(ChecksumAdd({data.data() + offset, size}, carried)),
                  Verify(data.data() + offset, size, carried));
      }
    }
  }
  Bytes ones(2000, 0xFF);  // the largest words: carries everywhere
  EXPECT_EQ(ChecksumFold(ChecksumAdd(ones)), Verify(ones.data(), ones.size()));
  // 2047 bytes from an odd address: many blocks, then an odd final byte.
  EXPECT_EQ(ChecksumFold(ChecksumAdd({data.data() + 1, 2047})), Verify(data.data() + 1, 2047));
}

TEST(TunOffloadTest, ATcpBurstIsCutIntoSegmentsWithTheirOwnHeadersAndChecksums) {
  const Bytes burst = TcpBurst(3000);
  std::vector<Bytes> out;
  // 3000 payload bytes at gso_size 1448 give segments of 1448, 1448 and 104 bytes, each behind the
  // 52 header bytes.
  ASSERT_FALSE(SplitFrame(Frame(Header(kNeedsChecksum, kGsoTcpV4, 52, 1448, 20, 16), burst), out));
  ASSERT_EQ(out.size(), 3u);
  const size_t sizes[] = {1448, 1448, 104};
  Bytes joined;
  for (size_t i = 0; i < out.size(); ++i) {
    const Bytes& s = out[i];
    SCOPED_TRACE(i);
    ASSERT_EQ(s.size(), 52 + sizes[i]);
    EXPECT_EQ(size_t(s[2] << 8 | s[3]), s.size());
    EXPECT_EQ(uint16_t(s[4] << 8 | s[5]), uint16_t(0xfffe + i));  // ids count up, wrapping
    EXPECT_EQ(Verify(s.data(), 20), 0);
    EXPECT_EQ(TcpVerify(s), 0);
    EXPECT_EQ(Get32(s, 24), uint32_t(0xfffffc00u + i * 1448));  // wraps past 2^32
    // The burst carries CWR|ACK|PSH (0x98); CWR stays only on the first segment and PSH only on
    // the last, giving 0x90, 0x10 and 0x18.
    const uint8_t want_flags = (i == 0 ? 0x80 : 0) | 0x10 | (i == 2 ? 0x08 : 0);
    EXPECT_EQ(s[33], want_flags);
    EXPECT_EQ(0, std::memcmp(&s[20 + 20], &burst[20 + 20], 12)) << "options kept";
    joined.insert(joined.end(), s.begin() + 52, s.end());
  }
  // The payloads, joined in order, give back the burst's payload.
  EXPECT_EQ(joined, Bytes(burst.begin() + 52, burst.end()));
}

TEST(TunOffloadTest, APlainPacketKeepsItsBytesAndGetsTheChecksumTheKernelLeftOpen) {
  // UDP 10.66.0.1 -> 10.66.0.255 with the pseudo-header sum in the checksum field.
  Bytes p = {0x45, 0, 0,   33,   0,    1,    0,    0, 64, 17, 0, 0,   10,  66,  0,   1,  10,
             66,   0, 255, 0x9c, 0x40, 0x0f, 0xa2, 0, 13, 0,  0, 'h', 'e', 'l', 'l', 'o'};
  // Verify returns the complemented sum, so ~ yields the folded pseudo-header sum over the
  // addresses, protocol 17 and UDP length 13, which goes into the UDP checksum at bytes 26 and 27.
  const uint16_t pseudo = static_cast<uint16_t>(~Verify(&p[12], 8, 17 + 13));
  p[26] = static_cast<uint8_t>(pseudo >> 8), p[27] = static_cast<uint8_t>(pseudo);
  std::vector<Bytes> out;
  // csum_start 20 and csum_offset 6 point at the UDP checksum field.
  ASSERT_FALSE(SplitFrame(Frame(Header(kNeedsChecksum, kGsoNone, 0, 0, 20, 6), p), out));
  ASSERT_EQ(out.size(), 1u);
  uint32_t udp_pseudo = 17 + 13;
  for (int i = 12; i < 20; i += 2) udp_pseudo += uint32_t(p[i]) << 8 | p[i + 1];
  // With the pseudo-header, the finished checksum over the UDP header and payload sums to 0, and
  // the payload is unchanged.
  EXPECT_EQ(Verify(out[0].data() + 20, 13, udp_pseudo), 0);
  EXPECT_EQ(Bytes(out[0].begin() + 28, out[0].end()), Bytes(p.begin() + 28, p.end()));

  out.clear();
  // Without kNeedsChecksum the same bytes, pseudo sum included, come through untouched.
  ASSERT_FALSE(SplitFrame(Frame(Header(0, kGsoNone, 0, 0, 0, 0), p), out));
  EXPECT_EQ(out, std::vector<Bytes>{p}) << "no flags: passed through as it is";
}

TEST(TunOffloadTest, MalformedFramesAreRefusedAndAddNothing) {
  Bytes not_tcp = TcpBurst(100);
  not_tcp[9] = 17;
  const Bytes whole = TcpBurst(0);
  // 45 bytes hold the IP header and only 25 of the 32 TCP header bytes.
  const Bytes truncated(whole.begin(), whole.begin() + 45);  // options cut off
  // Each case pairs a frame with the exact error text; in the checksum case TcpBurst(10) is only
  // 62 bytes, less than csum_start 200.
  struct Case {
    const char* name;
    Bytes frame;
    const char* error;
  } cases[] = {
      {"short frame", Bytes(4), "offload: frame of 4 bytes"},
      {"UDP segmentation", Frame(Header(1, 3, 28, 1000, 20, 6), TcpBurst(10)),
       "offload: segmentation type 3"},
      {"not TCP", Frame(Header(1, kGsoTcpV4, 52, 1448, 20, 16), not_tcp),
       "offload: not TCP over IPv4"},
      {"no segment size", Frame(Header(1, kGsoTcpV4, 52, 0, 20, 16), TcpBurst(100)),
       "offload: segment size 0"},
      {"truncated header", Frame(Header(1, kGsoTcpV4, 52, 1448, 20, 16), truncated),
       "offload: short TCP header"},
      {"checksum outside", Frame(Header(kNeedsChecksum, kGsoNone, 0, 0, 200, 6), TcpBurst(10)),
       "offload: checksum at 200+6 in a packet of 62 bytes"},
  };
  for (const auto& c : cases) {
    std::vector<Bytes> out;
    const Error err = SplitFrame(c.frame, out);
    EXPECT_EQ(err.Text(), c.error) << c.name;
    // A refused frame appends nothing to `out`.
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

// The segments of a burst (ACK, PSH on the last) as the relay would deliver them.
std::vector<Bytes> Segments(size_t payload, uint16_t mss = 1448) {
  // With ACK|PSH on the burst, only the last segment keeps PSH, so every segment can be merged,
  // and SplitFrame gives each one right checksums.
  std::vector<Bytes> out;
  EXPECT_FALSE(SplitFrame(
      Frame(Header(kNeedsChecksum, kGsoTcpV4, 52, mss, 20, 16), TcpBurst(payload, 0x18)), out));
  return out;
}

TEST(TunOffloadTest, ARunOfOneFlowIsMergedIntoABurstThatCutsBackIntoTheSameSegments) {
  const std::vector<Bytes> segments = Segments(20000);
  // 20000 bytes at 1448 round up to 14 segments; their 20052 bytes fit one burst within the
  // 64-segment and 65535-byte limits.
  ASSERT_EQ(segments.size(), 14u);
  const auto frames = MergeForWrite(segments);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][1], kGsoTcpV4);
  std::vector<Bytes> again;
  ASSERT_FALSE(SplitFrame(frames[0], again));
  // Cutting the burst again reproduces every segment byte for byte: ids, sequence numbers, flags
  // and checksums.
  EXPECT_EQ(again, segments);
}

TEST(TunOffloadTest, WhatCannotJoinARunGoesAloneAndEndsTheRun) {
  const std::vector<Bytes> s = Segments(8000);  // 6 segments, the last one short
  ASSERT_EQ(s.size(), 6u);
  // Flipping a payload bit breaks the TCP checksum, so AsSegment refuses the packet.
  auto damaged = s[2];
  damaged.back() ^= 1;  // payload no longer matches the checksum
  auto other_flow = s[2];
  other_flow[21] ^= 1;  // source port
  other_flow[36] = 0, other_flow[37] = 0;
  const uint16_t check =
      Verify(other_flow.data() + 20, other_flow.size() - 20,
             6 + uint32_t(other_flow.size() - 20) + 0x0a42 + 0x0001 + 0x0a42 + 0x0002);
  other_flow[36] = static_cast<uint8_t>(check >> 8), other_flow[37] = static_cast<uint8_t>(check);
  const Bytes not_tcp = {0x45, 0, 0, 20, 0, 0, 0x40, 0, 64, 17, 0, 0, 10, 66, 0, 1, 10, 66, 0, 2};
  // In "another flow", s[2] cannot follow other_flow because the ports differ, so other_flow goes
  // alone and s[2], s[3] form a run; in "a gap", s[0] stays alone because s[2]'s sequence number
  // does not follow it.
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    std::vector<size_t> run_lengths;  // segments per frame; 1: a plain frame
  } cases[] = {
      {"a damaged segment", {s[0], s[1], damaged, s[3]}, {2, 1, 1}},
      {"another flow", {s[0], s[1], other_flow, s[2], s[3]}, {2, 1, 2}},
      {"a gap", {s[0], s[2], s[3]}, {1, 2}},
      {"a short last segment joins", {s[3], s[4], s[5]}, {3}},
      {"not TCP", {s[0], not_tcp, s[1], s[2]}, {1, 1, 2}},
  };
  for (const auto& c : cases) {
    const auto frames = MergeForWrite(c.packets);
    ASSERT_EQ(frames.size(), c.run_lengths.size()) << c.name;
    std::vector<Bytes> back;
    for (size_t i = 0; i < frames.size(); ++i) {
      std::vector<Bytes> part;
      ASSERT_FALSE(SplitFrame(frames[i], part)) << c.name;
      EXPECT_EQ(part.size(), c.run_lengths[i]) << c.name << " frame " << i;
      // A single packet goes out behind an empty header, so the gso type tells plain frames from
      // bursts.
      EXPECT_EQ(frames[i][1], c.run_lengths[i] > 1 ? kGsoTcpV4 : kGsoNone) << c.name;
      back.insert(back.end(), part.begin(), part.end());
    }
    EXPECT_EQ(back, c.packets) << c.name << ": every packet arrives as it was, in order";
  }
}

// Packets from the relay are another machine's: whatever they hold, every one of them reaches
// the adapter unchanged and in order, merged or not.
TEST(TunOffloadTest, DamagedAndForeignPacketsAllArriveAsTheyWere) {
  std::mt19937 random(7);
  // 30000 bytes give 21 segments, few enough to form one burst.
  const std::vector<Bytes> base = Segments(30000);
  for (int round = 0; round < 300; ++round) {
    std::vector<Bytes> packets;
    for (size_t i = 0; i < base.size(); ++i) {
      // Each slot takes segment i, i+1 or i+2, so segments repeat, skip and go out of order; about
      // a quarter get a byte changed and an eighth are truncated, possibly to nothing.
      Bytes p = base[(i + random() % 3) % base.size()];
      if (random() % 4 == 0) p[random() % p.size()] ^= static_cast<uint8_t>(1 + random() % 255);
      if (random() % 8 == 0) p.resize(random() % p.size());
      packets.push_back(std::move(p));
    }
    std::vector<Bytes> back;
    for (const auto& frame : MergeForWrite(packets)) {
      std::vector<Bytes> part;
      // Plain frames are unwrapped by dropping the header; only bursts go through SplitFrame.
      if (frame[1] == kGsoNone) {
        part.emplace_back(frame.begin() + kHeaderSize, frame.end());
      } else {
        ASSERT_FALSE(SplitFrame(frame, part));
      }
      back.insert(back.end(), part.begin(), part.end());
    }
    // The comparison is exact, so merging packets that do not cut back identically fails here.
    ASSERT_EQ(back, packets) << "round " << round;
  }
}

}  // namespace
}  // namespace torvik::platform::offload
