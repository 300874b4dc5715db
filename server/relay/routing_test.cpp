#include "routing.h"

#include <gtest/gtest.h>

namespace torvik::relay {
namespace {

// A minimal IPv4 header (20 bytes) plus a payload.
std::vector<uint8_t> TestPacket(uint32_t source, uint32_t destination, size_t payload = 8) {
  // Length, checksum and TTL stay zero; routing reads only byte 0 and the two addresses.
  std::vector<uint8_t> p(20 + payload, 0);
  p[0] = 0x45;
  p[9] = 17;  // UDP
  // Most significant byte first, matching how ReadAddress reassembles it.
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = static_cast<uint8_t>(source >> (24 - 8 * i));
    p[16 + i] = static_cast<uint8_t>(destination >> (24 - 8 * i));
  }
  return p;
}

// Every literal passed here parses, so the optional is dereferenced directly.
uint32_t Ip(const char* text) { return *ParseIpv4(text); }

TEST(RoutingTest, DecidesEveryKindOfPacket) {
  const Ipv4Prefix alice{Ip("10.66.0.1"), 24};
  const std::vector<uint32_t> room = {Ip("10.66.0.1"), Ip("10.66.0.2"), Ip("10.66.0.3")};
  // The expected recipients of any to-everyone packet: the room without alice, in room order.
  const std::vector<uint32_t> others = {Ip("10.66.0.2"), Ip("10.66.0.3")};

  auto ipv6 = TestPacket(alice.address, Ip("10.66.0.2"));
  // Version 6 in an otherwise well-formed 28-byte packet still yields kNotIpv4.
  ipv6[0] = 0x60;
  auto short_ihl = TestPacket(alice.address, Ip("10.66.0.2"));
  // Version 4 with IHL 4 means a 16-byte header, below the minimum, so kNotIpv4.
  short_ihl[0] = 0x44;
  auto options_cut = TestPacket(alice.address, Ip("10.66.0.2"), 0);
  options_cut[0] = 0x46;  // says 24 header bytes, has 20
  auto with_options = TestPacket(alice.address, Ip("10.66.0.2"), 4);
  // IHL 6 with 4 payload bytes: the 24-byte header fits exactly and routes normally.
  with_options[0] = 0x46;

  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    DropReason drop;
    std::vector<uint32_t> recipients;
  };
  const Case cases[] = {
      {"unicast", TestPacket(alice.address, Ip("10.66.0.3")), DropReason::kNone, {Ip("10.66.0.3")}},
      {"header with options", with_options, DropReason::kNone, {Ip("10.66.0.2")}},
      {"subnet broadcast", TestPacket(alice.address, Ip("10.66.0.255")), DropReason::kNone, others},
      {"limited broadcast", TestPacket(alice.address, Ip("255.255.255.255")), DropReason::kNone,
       others},
      {"multicast mDNS", TestPacket(alice.address, Ip("224.0.0.251")), DropReason::kNone, others},
      {"multicast top", TestPacket(alice.address, Ip("239.255.255.250")), DropReason::kNone,
       others},
      {"spoofed source",
       TestPacket(Ip("10.66.0.9"), Ip("10.66.0.2")),
       DropReason::kSpoofedSource,
       {}},
      {"spoofed broadcast",
       TestPacket(Ip("10.66.0.2"), Ip("255.255.255.255")),
       DropReason::kSpoofedSource,
       {}},
      {"IPv6", ipv6, DropReason::kNotIpv4, {}},
      {"header length below 20", short_ihl, DropReason::kNotIpv4, {}},
      {"shorter than a header", std::vector<uint8_t>(19, 0x45), DropReason::kTooShort, {}},
      {"empty", {}, DropReason::kTooShort, {}},
      {"header options cut off", options_cut, DropReason::kTooShort, {}},
      {"unknown destination",
       TestPacket(alice.address, Ip("10.66.0.4")),
       DropReason::kUnknownDestination,
       {}},
      {"other subnet's broadcast",
       TestPacket(alice.address, Ip("10.66.1.255")),
       DropReason::kUnknownDestination,
       {}},
      {"to itself", TestPacket(alice.address, alice.address), DropReason::kUnknownDestination, {}},
      {"class E is not multicast",
       TestPacket(alice.address, Ip("240.0.0.1")),
       DropReason::kUnknownDestination,
       {}},
  };
  for (const auto& c : cases) {
    Route route = RoutePacket(c.packet, alice, room);
    // The reason's text is printed to make a failing case readable.
    EXPECT_EQ(route.drop, c.drop) << c.name << ": " << DropReasonText(route.drop);
    EXPECT_EQ(route.recipients, c.recipients) << c.name;
  }
}

TEST(RoutingTest, BroadcastInARoomOfOneReachesNobody) {
  const Ipv4Prefix alone{Ip("10.66.0.1"), 24};
  const std::vector<uint32_t> room = {alone.address};
  Route route = RoutePacket(TestPacket(alone.address, Ip("10.66.0.255")), alone, room);
  EXPECT_EQ(route.drop, DropReason::kNone);
  EXPECT_TRUE(route.recipients.empty());
}

TEST(RoutingTest, SubnetBroadcastComesFromTheSendersPrefix) {
  // The two members share a /16 but not a /24, so only the /16 broadcast reaches the second.
  const std::vector<uint32_t> room = {Ip("10.66.0.1"), Ip("10.66.1.2")};
  // With /16 the room's broadcast is 10.66.255.255 and 10.66.0.255 is just an address.
  const Ipv4Prefix wide{Ip("10.66.0.1"), 16};
  EXPECT_EQ(RoutePacket(TestPacket(wide.address, Ip("10.66.255.255")), wide, room).recipients,
            std::vector<uint32_t>{Ip("10.66.1.2")});
  EXPECT_EQ(RoutePacket(TestPacket(wide.address, Ip("10.66.0.255")), wide, room).drop,
            DropReason::kUnknownDestination);
  // /32 has no broadcast address: a packet to the member's own address is not one.
  const Ipv4Prefix host{Ip("10.66.0.1"), 32};
  EXPECT_EQ(RoutePacket(TestPacket(host.address, host.address), host, room).drop,
            DropReason::kUnknownDestination);
}

}  // namespace
}  // namespace torvik::relay
