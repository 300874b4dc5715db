#include "platform/linux/adapter_request.h"

#include <gtest/gtest.h>

#include <vector>

namespace torvik::platform {
namespace {

Result<AdapterRequest> Parse(std::vector<std::string_view> args) {
  return ParseAdapterRequest(args);
}

TEST(AdapterRequestTest, TakesAnAdapterOfARoomInAPrivateNetwork) {
  for (auto [name, cidr] : {
           std::pair{"torvik7", "10.66.0.7/24"},
           std::pair{"torvik0", "10.66.1.0/16"},
           std::pair{"torvik255", "192.168.255.255/32"},
           std::pair{"torvik1", "172.31.0.1/30"},
           std::pair{"torvik9", "100.64.0.9/10"},
           std::pair{"torvik5", "10.0.0.5/8"},
       }) {
    SCOPED_TRACE(cidr);
    auto request = Parse({name, cidr});
    ASSERT_TRUE(request.ok()) << request.error().Text();
    EXPECT_EQ(request->name, name);
    EXPECT_EQ(request->cidr, cidr);
  }
}

TEST(AdapterRequestTest, RefusesEverythingElseWithTheReason) {
  const std::string usage(kAdapterHelperUsage);
  struct Case {
    std::vector<std::string_view> args;
    std::string error;
  };
  for (const Case& c : {
           Case{{}, usage},
           Case{{"torvik7"}, usage},
           Case{{"torvik7", "10.66.0.7/24", "--verbose"}, usage},
           Case{{"eth0", "10.66.0.7/24"},
                "adapter name \"eth0\": not torvik followed by a number from 0 to 255"},
           Case{{"torvik", "10.66.0.7/24"},
                "adapter name \"torvik\": not torvik followed by a number from 0 to 255"},
           Case{{"torvik07", "10.66.0.7/24"},
                "adapter name \"torvik07\": not torvik followed by a number from 0 to 255"},
           Case{{"torvik256", "10.66.1.0/16"},
                "adapter name \"torvik256\": not torvik followed by a number from 0 to 255"},
           Case{{"torvik%d", "10.66.0.7/24"},
                "adapter name \"torvik%d\": not torvik followed by a number from 0 to 255"},
           Case{{"torvik7 ", "10.66.0.7/24"},
                "adapter name \"torvik7 \": not torvik followed by a number from 0 to 255"},
           Case{{"torvik8", "10.66.0.7/24"},
                "adapter name \"torvik8\": does not end in the last number of 10.66.0.7/24"},
           Case{{"torvik7", "10.66.0.7"},
                "address \"10.66.0.7\": not an IPv4 address with a prefix"},
           Case{{"torvik7", "10.66.0.07/24"},
                "address \"10.66.0.07/24\": not an IPv4 address with a prefix"},
           Case{{"torvik7", "10.66.0.7/33"},
                "address \"10.66.0.7/33\": not an IPv4 address with a prefix"},
           Case{{"torvik7", " 10.66.0.7/24"},
                "address \" 10.66.0.7/24\": not an IPv4 address with a prefix"},
           Case{{"torvik7", "fd00::7/64"},
                "address \"fd00::7/64\": not an IPv4 address with a prefix"},
           Case{{"torvik7", "8.8.8.7/24"},
                "address \"8.8.8.7/24\": the network must lie within 10.0.0.0/8, 100.64.0.0/10, "
                "172.16.0.0/12 or 192.168.0.0/16"},
           Case{{"torvik7", "10.66.0.7/7"},
                "address \"10.66.0.7/7\": the network must lie within 10.0.0.0/8, 100.64.0.0/10, "
                "172.16.0.0/12 or 192.168.0.0/16"},
           Case{{"torvik7", "172.15.0.7/24"},
                "address \"172.15.0.7/24\": the network must lie within 10.0.0.0/8, "
                "100.64.0.0/10, 172.16.0.0/12 or 192.168.0.0/16"},
           Case{{"torvik0", "10.66.0.0/24"},
                "address \"10.66.0.0/24\": the network's own or broadcast address"},
           Case{{"torvik255", "10.66.0.255/24"},
                "address \"10.66.0.255/24\": the network's own or broadcast address"},
       }) {
    SCOPED_TRACE(c.error);
    auto request = Parse(c.args);
    ASSERT_FALSE(request.ok());
    EXPECT_EQ(request.error().Text(), c.error);
  }
}

TEST(AdapterRequestTest, RefusesANetworkThatAnotherInterfaceUses) {
  auto request = Parse({"torvik7", "10.66.0.7/24"});
  ASSERT_TRUE(request.ok());
  auto at = [](const char* interface, const char* cidr) {
    return InterfaceAddress{interface, *ParseCIDR(cidr)};
  };
  struct Case {
    InterfaceAddress other;
    std::string error;  // "" when the network is free
  };
  for (const Case& c : {
           Case{at("lo", "127.0.0.1/8"), ""},
           Case{at("eth0", "192.168.1.10/24"), ""},
           Case{at("eth0", "10.66.1.10/24"), ""},
           Case{at("eth0", "10.66.0.9/24"),
                "address \"10.66.0.7/24\": overlaps 10.66.0.9/24 of eth0"},
           Case{at("eth0", "10.1.2.3/8"), "address \"10.66.0.7/24\": overlaps 10.1.2.3/8 of eth0"},
           Case{at("wg0", "10.66.0.200/32"),
                "address \"10.66.0.7/24\": overlaps 10.66.0.200/32 of wg0"},
           // Our own adapters of other rooms, or of an earlier run, are no real network.
           Case{at("torvik9", "10.66.0.9/24"), ""},
       }) {
    SCOPED_TRACE(c.other.interface + " " + c.other.address.AddressText());
    const InterfaceAddress others[] = {c.other};
    EXPECT_EQ(CheckNetworkIsFree(*request, others).Text(), c.error);
  }
}

}  // namespace
}  // namespace torvik::platform
