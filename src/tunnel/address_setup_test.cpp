/*
 * Checks CIDR parsing, mask texts and adapter naming against tables of accepted and refused texts,
 * and that AddressOfCIDR agrees with ParseCIDR in each case.
 */
#include "tunnel/address_setup.h"

#include <gtest/gtest.h>

namespace torvik::tunnel {
namespace {

TEST(ParseCIDRTest, ReadsAddressAndPrefix) {
  struct Case {
    const char* text;
    const char* address;
    int prefix;
    const char* mask;
  };
  for (const Case& c : {
           Case{"10.66.0.7/24", "10.66.0.7", 24, "255.255.255.0"},
           Case{"10.66.0.7/16", "10.66.0.7", 16, "255.255.0.0"},
           Case{"10.66.0.7/32", "10.66.0.7", 32, "255.255.255.255"},
           Case{"10.66.0.7/0", "10.66.0.7", 0, "0.0.0.0"},
           Case{"10.66.0.7/20", "10.66.0.7", 20, "255.255.240.0"},
           Case{"fd00::7/64", "fd00::7", 64, "255.255.255.255"},
       }) {
    // Labels each failure with its input, since all cases share one loop.
    SCOPED_TRACE(c.text);
    auto cidr = ParseCIDR(c.text);
    // ASSERT stops this case before a failed result is dereferenced.
    ASSERT_TRUE(cidr.ok()) << cidr.error().Text();
    EXPECT_EQ(cidr->AddressText(), c.address);
    EXPECT_EQ(cidr->prefix, c.prefix);
    EXPECT_EQ(MaskText(*cidr), c.mask);
    EXPECT_EQ(AddressOfCIDR(c.text), c.address);
  }
}

TEST(ParseCIDRTest, RejectsEverythingElse) {
  for (const char* text : {"10.66.0.7", "10.66.0.7/", "10.66.0.7/33", "10.66.0.7/-1",
                           "10.66.0.7/2a", "10.66.0.07/24", "10.66.0/24", "host/24", "/24", "",
                           "fe80::1%eth0/64", "::1/129", "10.66.0.7/24 ", " 10.66.0.7/24"}) {
    SCOPED_TRACE(text);
    auto cidr = ParseCIDR(text);
    ASSERT_FALSE(cidr.ok());
    // The refusal quotes the whole input text after a fixed prefix.
    EXPECT_EQ(cidr.error().Text(), std::string("invalid CIDR address: ") + text);
    EXPECT_EQ(AddressOfCIDR(text), "");
  }
  // The explicit length of 14 keeps the embedded NUL inside the view, so the parser must refuse it
  // rather than stop reading early.
  EXPECT_FALSE(ParseCIDR(std::string_view("10.66.0.7\0x/24", 14)).ok());
}

TEST(AdapterNameTest, IsTheProductWordAndTheLastOctet) {
  EXPECT_EQ(AdapterName("10.66.0.7"), "torvik7");
  EXPECT_EQ(AdapterName("10.66.0.254"), "torvik254");
  EXPECT_EQ(AdapterName(AddressOfCIDR("10.66.1.10/24")), "torvik10");
  EXPECT_EQ(kDefaultAdapterName, "tun0");
}

}  // namespace
}  // namespace torvik::tunnel
