/*
 * Checks ParseCIDR and the forms derived from a Cidr. The cases cover canonical address text for
 * zero runs, upper case, mapped and leading-zero input, and the stored bytes and masks for
 * prefixes that do not end on a byte boundary.
 */
#include "platform/cidr.h"

#include <gtest/gtest.h>

namespace torvik::platform {
namespace {

// The text form follows RFC 5952, as the C library's inet_ntop writes it.
TEST(CidrTest, WritesAddressesInTheirUsualForm) {
  struct Case {
    const char* text;
    const char* address;
  };
  for (const Case& c : {
           Case{"10.66.0.7/24", "10.66.0.7"},
           Case{"0.0.0.0/0", "0.0.0.0"},
           Case{"255.255.255.255/32", "255.255.255.255"},
           Case{"fd00::7/64", "fd00::7"},
           Case{"FD00:0:0:0:0:0:0:7/64", "fd00::7"},
           Case{"::/0", "::"},
           Case{"::1/128", "::1"},
           Case{"1::/16", "1::"},
           // A single zero group is written out; of two equal runs the first is shortened.
           Case{"fd00:0:1:2:3:4:5:6/64", "fd00:0:1:2:3:4:5:6"},
           Case{"1:0:0:2:0:0:3:4/64", "1::2:0:0:3:4"},
           Case{"1:0:0:2:0:0:0:4/64", "1:0:0:2::4"},
           Case{"::ffff:10.0.0.1/128", "::ffff:10.0.0.1"},
           Case{"0a0b:00c0::/32", "a0b:c0::"},
       }) {
    // Names the input text in any failure reported inside this iteration.
    SCOPED_TRACE(c.text);
    auto cidr = ParseCIDR(c.text);
    // Ends the test at the first case that fails to parse, before a failed Result is dereferenced.
    ASSERT_TRUE(cidr.ok()) << cidr.error().Text();
    EXPECT_EQ(cidr->AddressText(), c.address);
  }
}

TEST(CidrTest, KeepsTheAddressBytesAndTheMask) {
  auto v4 = ParseCIDR("10.66.0.7/20");
  ASSERT_TRUE(v4.ok());
  EXPECT_FALSE(v4->ipv6);
  EXPECT_EQ(v4->Bytes(), 4u);
  EXPECT_EQ(
      (std::array<uint8_t, 4>{v4->address[0], v4->address[1], v4->address[2], v4->address[3]}),
      (std::array<uint8_t, 4>{10, 66, 0, 7}));
  // In a /20 the third byte keeps four bits, 0xf0, which is 240.
  EXPECT_EQ(MaskText(*v4), "255.255.240.0");

  auto v6 = ParseCIDR("fd00::1:2/65");
  ASSERT_TRUE(v6.ok());
  EXPECT_TRUE(v6->ipv6);
  EXPECT_EQ(v6->address[0], 0xfd);
  // In fd00::1:2 the last two groups are 1 and 2, stored big-endian in bytes 12-13 and 14-15.
  EXPECT_EQ(v6->address[13], 1);
  EXPECT_EQ(v6->address[15], 2);
  // A /65 fills bytes 0-7 and sets only the top bit of byte 8.
  EXPECT_EQ(v6->Mask()[8], 0x80);
  EXPECT_EQ(v6->Mask()[9], 0);
}

}  // namespace
}  // namespace torvik::platform
