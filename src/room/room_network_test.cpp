/*
 * Checks RoomNetwork against tables of cases: which virtual IPs parse and to what network and host
 * count, which address texts count as members, and which raw packets may enter. HeaderOf builds a
 * minimal IPv4 header, so each packet case varies only source, destination, length or the first
 * byte. Each loop traces its case so a failure names it.
 */
#include "room/room_network.h"

#include <gtest/gtest.h>

#include <vector>

namespace torvik::room {
namespace {

TEST(RoomNetworkTest, OnlyIPv4NetworksFromSlash16ToSlash30WithAHostAddressAreUsable) {
  struct Case {
    const char* virtual_ip;
    const char* error;  // "" when usable
    // Left at their defaults for error cases, which stop before the network and host count are
    // compared.
    const char* network = "";
    size_t hosts = 0;
  };
  // Host counts follow 2^(32-prefix) - 2: a /20 gives 4096 - 2 = 4094.
  const std::vector<Case> cases = {
      {"10.66.0.7/24", "", "10.66.0.0/24", 254},
      {"10.66.200.7/16", "", "10.66.0.0/16", 65534},
      {"10.66.0.6/30", "", "10.66.0.4/30", 2},
      {"172.20.3.1/20", "", "172.20.0.0/20", 4094},
      {"10.66.0.7/31", "room network /31 is not usable: the prefix must be /16 to /30"},
      {"10.66.0.7/32", "room network /32 is not usable: the prefix must be /16 to /30"},
      {"10.66.0.7/15", "room network /15 is not usable: the prefix must be /16 to /30"},
      {"10.66.0.7/0", "room network /0 is not usable: the prefix must be /16 to /30"},
      {"fd00::7/64", "room network fd00::7/64 is not usable: it must be IPv4"},
      {"10.66.0.0/24", "room address 10.66.0.0 is not usable: it is the network's own address"},
      {"10.66.0.255/24",
       "room address 10.66.0.255 is not usable: it is the network's broadcast address"},
      {"10.66.0.7", "invalid CIDR address: 10.66.0.7"},
      {"10.66.0.07/24", "invalid CIDR address: 10.66.0.07/24"},
      {"", "invalid CIDR address: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.virtual_ip);
    auto net = RoomNetwork::Parse(c.virtual_ip);
    // An empty error string means the case must parse; *c.error tests its first character.
    if (*c.error) {
      ASSERT_FALSE(net.ok());
      EXPECT_EQ(net.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(net.ok()) << net.error().Text();
    EXPECT_EQ(net->Text(), c.network);
    EXPECT_EQ(net->HostCount(), c.hosts);
  }
}

TEST(RoomNetworkTest, MemberAddressesAreTheNetworksHostsWrittenAsPlainDottedQuads) {
  const auto net = RoomNetwork::Parse("10.66.0.7/24");
  ASSERT_TRUE(net.ok());
  struct Case {
    const char* address;
    bool host;
  };
  const std::vector<Case> cases = {
      {"10.66.0.7", true},
      {"10.66.0.1", true},
      {"10.66.0.254", true},
      {"10.66.0.0", false},
      {"10.66.0.255", false},
      {"10.66.1.2", false},
      {"192.168.1.2", false},
      {"010.66.0.2", false},
      {"10.66.0.2 ", false},
      {"10.66.0", false},
      {"10.66.0.2.1", false},
      {"10.66.0.256", false},
      {"", false},
      {"::ffff:10.66.0.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(net->IsHost(c.address), c.host);
  }
}

// An IPv4 packet of `size` bytes (at least 20) from `src` to `dst`.
std::vector<uint8_t> HeaderOf(const char* src, const char* dst, size_t size = 28) {
  // Only a few fields are set; checksum and identification stay zero since AdmitsInbound never
  // reads them.
  std::vector<uint8_t> p(size, 0);
  // 0x45: version 4 with a five-word, 20-byte header.
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(size >> 8);
  p[3] = static_cast<uint8_t>(size);
  // TTL 64 and protocol 17, which is UDP.
  p[8] = 64;
  p[9] = 17;
  for (auto [offset, text] : {std::pair{12, src}, std::pair{16, dst}}) {
    const uint32_t a = *ParseIPv4(text);
    // Addresses are written most significant byte first, in the network byte order Load32 reads
    // back.
    for (int i = 0; i < 4; ++i) p[offset + i] = static_cast<uint8_t>(a >> (24 - 8 * i));
  }
  return p;
}

TEST(RoomNetworkTest, OnlyPacketsFromAMemberToUsOrABroadcastOrMulticastGroupAreAdmitted) {
  const auto net = RoomNetwork::Parse("10.66.0.7/24");
  ASSERT_TRUE(net.ok());
  auto options = HeaderOf("10.66.0.2", "10.66.0.7", 40);
  options[0] = 0x46;  // a 24-byte header with options
  auto header_past_end = HeaderOf("10.66.0.2", "10.66.0.7", 20);
  // A 24-byte header claimed by a 20-byte packet, so the header would run past the end.
  header_past_end[0] = 0x46;
  auto short_ihl = HeaderOf("10.66.0.2", "10.66.0.7");
  // A header length of 4 words means 16 bytes, below the minimum even though the packet is long
  // enough.
  short_ihl[0] = 0x44;
  auto truncated = HeaderOf("10.66.0.2", "10.66.0.7");
  // One byte short of a full header, so the size check fails before any field is read.
  truncated.resize(19);
  std::vector<uint8_t> ipv6(48, 0);
  // Version nibble 6, rejected before the header length is read.
  ipv6[0] = 0x60;
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    bool admitted;
  };
  // Destinations admit only us, the room or limited broadcast and multicast; sources must be other
  // members, so our own address is refused even when sending to broadcast.
  const std::vector<Case> cases = {
      {"to us", HeaderOf("10.66.0.2", "10.66.0.7"), true},
      {"room broadcast", HeaderOf("10.66.0.2", "10.66.0.255"), true},
      {"limited broadcast", HeaderOf("10.66.0.2", "255.255.255.255"), true},
      {"multicast", HeaderOf("10.66.0.2", "239.255.255.250"), true},
      {"multicast base", HeaderOf("10.66.0.2", "224.0.0.1"), true},
      {"header with options", options, true},
      {"to another member", HeaderOf("10.66.0.2", "10.66.0.3"), false},
      {"to the host's LAN", HeaderOf("10.66.0.2", "192.168.1.10"), false},
      {"to loopback", HeaderOf("10.66.0.2", "127.0.0.1"), false},
      {"to the network address", HeaderOf("10.66.0.2", "10.66.0.0"), false},
      {"to 240/4", HeaderOf("10.66.0.2", "240.0.0.1"), false},
      {"from outside", HeaderOf("192.168.1.10", "10.66.0.7"), false},
      {"from the network address", HeaderOf("10.66.0.0", "10.66.0.7"), false},
      {"from the broadcast address", HeaderOf("10.66.0.255", "10.66.0.7"), false},
      {"from our own address", HeaderOf("10.66.0.7", "10.66.0.255"), false},
      {"from 0.0.0.0", HeaderOf("0.0.0.0", "255.255.255.255"), false},
      {"IPv6", ipv6, false},
      {"empty", {}, false},
      {"truncated header", truncated, false},
      {"header length past the end", header_past_end, false},
      {"header length below 20", short_ihl, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(net->AdmitsInbound(c.packet), c.admitted);
  }
}

}  // namespace
}  // namespace torvik::room
