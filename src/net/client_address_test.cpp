#include "net/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvik::net {
namespace {

asio::ip::address Ip(const std::string& text) { return asio::ip::make_address(text); }

TEST(ParseAddressRangeTest, ReadsRangesAndBareAddresses) {
  struct Case {
    std::string in, network;
    int prefix;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0", 8},       {"10.1.2.3/8", "10.0.0.0", 8},
      {"192.0.2.7", "192.0.2.7", 32},      {"0.0.0.0/0", "0.0.0.0", 0},
      {"2001:db8::/32", "2001:db8::", 32}, {"2001:db8:ffff::1/33", "2001:db8:8000::", 33},
      {"2001:db8::1", "2001:db8::1", 128}, {"::ffff:10.0.0.0/104", "10.0.0.0", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto range = ParseAddressRange(c.in);
    ASSERT_TRUE(range.ok()) << range.error().Text();
    EXPECT_EQ(range->network.to_string(), c.network);
    EXPECT_EQ(range->prefix, c.prefix);
  }
}

TEST(ParseAddressRangeTest, RefusesWhatIsNoRangeNamingTheText) {
  struct Case {
    std::string in, error;
  } cases[] = {
      {"", R"(invalid address range "": missing address)"},
      {"/8", R"(invalid address range "/8": missing address)"},
      {"10.0.0.0/33", R"(invalid address range "10.0.0.0/33": prefix exceeds 32)"},
      {"::/129", R"(invalid address range "::/129": prefix exceeds 128)"},
      {"10.0.0.0/", R"(invalid address range "10.0.0.0/": prefix is not a number)"},
      {"10.0.0.0/-1", R"(invalid address range "10.0.0.0/-1": prefix is not a number)"},
      {"10.0.0.0/8/8", R"(invalid address range "10.0.0.0/8/8": prefix is not a number)"},
      {"proxy.lan/24", R"(invalid address range "proxy.lan/24": not an IP address)"},
      {"10.0.0/8", R"(invalid address range "10.0.0/8": not an IP address)"},
      {"fe80::1%eth0/64", R"(invalid address range "fe80::1%eth0/64": zone not allowed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto range = ParseAddressRange(c.in);
    ASSERT_FALSE(range.ok());
    EXPECT_EQ(range.error().Text(), c.error);
  }
}

TEST(AddressRangeTest, ContainsByPrefixAndFamily) {
  struct Case {
    std::string range, address;
    bool contains;
  } cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},  // mapped IPv4 counts as IPv4
      {"10.0.0.0/8", "::a01:101", false},       // IPv4-compatible is plain IPv6
      {"192.0.2.7", "192.0.2.7", true},
      {"192.0.2.7", "192.0.2.8", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"::/0", "10.0.0.1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::1", "::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range + " " + c.address);
    auto range = ParseAddressRange(c.range);
    ASSERT_TRUE(range.ok()) << range.error().Text();
    EXPECT_EQ(range->Contains(Ip(c.address)), c.contains);
  }
}

TEST(AddressKeyTest, KeysIPv4AsIsAndIPv6ByItsSlash64) {
  struct Case {
    std::string address, key;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(AddressKey(Ip(c.address)), c.key);
  }
}

TEST(ClientAddressTest, BelievesForwardedForOnlyFromTrustedProxies) {
  std::vector<AddressRange> trusted = {*ParseAddressRange("10.0.0.0/8"),
                                       *ParseAddressRange("2001:db8:ffff::/48")};
  struct Case {
    std::string peer, forwarded_for, client;
  } cases[] = {
      {"203.0.113.5", "198.51.100.1", "203.0.113.5"},  // untrusted peer: header ignored
      {"10.0.0.2", "", "10.0.0.2"},                    // no header
      {"10.0.0.2", "198.51.100.1", "198.51.100.1"},
      {"::ffff:10.0.0.2", "198.51.100.1", "198.51.100.1"},
      // The leftmost entries come from the client and prove nothing.
      {"10.0.0.2", "1.1.1.1, 198.51.100.1", "198.51.100.1"},
      // Trusted hops are skipped from the right.
      {"10.0.0.2", "1.1.1.1, 198.51.100.1, 10.0.0.9", "198.51.100.1"},
      {"10.0.0.2", "198.51.100.1,10.0.0.9 ,  10.1.1.1", "198.51.100.1"},
      {"10.0.0.2", "10.0.0.8, 10.0.0.9", "10.0.0.2"},  // all trusted
      {"10.0.0.2", "198.51.100.1:4000", "198.51.100.1"},
      {"10.0.0.2", "2001:db8:1::7", "2001:db8:1::7"},
      {"10.0.0.2", "[2001:db8:1::7]:4000", "2001:db8:1::7"},
      {"10.0.0.2", "[2001:db8:1::7]", "2001:db8:1::7"},
      {"2001:db8:ffff::1", "2001:db8:ffff::2, 192.0.2.4", "192.0.2.4"},
      {"10.0.0.2", "198.51.100.1, , ", "198.51.100.1"},
      // What cannot be read ends the walk: no one trusted wrote what lies left of it.
      {"10.0.0.2", "198.51.100.1, unknown", "10.0.0.2"},
      {"10.0.0.2", "198.51.100.1, 10.0.0.9, 1.2.3", "10.0.0.2"},
      {"10.0.0.2", "198.51.100.1:port", "10.0.0.2"},
      {"10.0.0.2", "[2001:db8::1", "10.0.0.2"},
      {"10.0.0.2", "fe80::1%eth0", "10.0.0.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer + " | " + c.forwarded_for);
    EXPECT_EQ(ClientAddress(Ip(c.peer), c.forwarded_for, trusted).to_string(), c.client);
  }
}

TEST(ClientAddressTest, TrustsNoOneWithoutRanges) {
  EXPECT_EQ(ClientAddress(Ip("10.0.0.2"), "198.51.100.1", {}).to_string(), "10.0.0.2");
}

}  // namespace
}  // namespace torvik::net
