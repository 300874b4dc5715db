/*
 * Checks that prefixes parse or are refused across accepted and malformed spellings, that dotted
 * quads format, and that broadcast addresses follow the prefix length, including the /0, /31 and
 * /32 edges.
 */
#include "address.h"

#include <gtest/gtest.h>

namespace torvik::relay {
namespace {

TEST(AddressTest, ParsesPrefixes) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t address;
    int length;
  };
  // Refused cases leave address and length zero-initialized; these are never compared.
  const Case cases[] = {
      {"10.66.0.7/24", true, 0x0a420007, 24},
      {"0.0.0.0/0", true, 0, 0},
      {"255.255.255.255/32", true, 0xffffffff, 32},
      {"10.66.0.7", false},      // no prefix length
      {"10.66.0.7/33", false},   // prefix too long
      {"10.66.0.7/", false},     // empty prefix length
      {"10.66.0.07/24", false},  // leading zero
      {"10.66.0.256/24", false},
      {"10.66.0/24", false},
      {"10.66.0.7.1/24", false},
      {"10.66.0.7/+4", false},
      {" 10.66.0.7/24", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto prefix = ParseIpv4Prefix(c.text);
    EXPECT_EQ(prefix.ok(), c.ok) << c.text;
    // A case accepted in error has already failed the check above, and a case refused in error has
    // no value to read.
    if (prefix && c.ok) {
      EXPECT_EQ(prefix->address, c.address) << c.text;
      EXPECT_EQ(prefix->length, c.length) << c.text;
    }
  }
}

TEST(AddressTest, FormatsDottedQuads) {
  EXPECT_EQ(FormatIpv4(0x0a420007), "10.66.0.7");
  EXPECT_EQ(FormatIpv4(0xffffffff), "255.255.255.255");
  EXPECT_EQ(FormatIpv4(0), "0.0.0.0");
}

TEST(AddressTest, SubnetBroadcastFollowsThePrefixLength) {
  uint32_t broadcast = 0;
  // The host bits of .7 stay set in the input; ORing them with the host mask still gives the
  // broadcast.
  ASSERT_TRUE(SubnetBroadcast({0x0a420007, 24}, &broadcast));
  EXPECT_EQ(FormatIpv4(broadcast), "10.66.0.255");
  ASSERT_TRUE(SubnetBroadcast({0x0a420007, 16}, &broadcast));
  EXPECT_EQ(FormatIpv4(broadcast), "10.66.255.255");
  ASSERT_TRUE(SubnetBroadcast({0x0a420007, 0}, &broadcast));
  EXPECT_EQ(FormatIpv4(broadcast), "255.255.255.255");
  // After a false result, broadcast keeps its earlier value, which is not checked.
  EXPECT_FALSE(SubnetBroadcast({0x0a420007, 31}, &broadcast));
  EXPECT_FALSE(SubnetBroadcast({0x0a420007, 32}, &broadcast));
}

}  // namespace
}  // namespace torvik::relay
