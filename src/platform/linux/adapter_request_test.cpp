#include "platform/linux/adapter_request.h"

#include <gtest/gtest.h>

#include <vector>

namespace torvik::platform {
namespace {

// ParseAdapterRequest takes a span, so this wrapper lets each case pass its arguments as a braced
// list.
Result<AdapterRequest> Parse(std::vector<std::string_view> args) {
  return ParseAdapterRequest(args);
}

TEST(AdapterRequestTest, TakesAnAdapterOfARoomInAPrivateNetwork) {
  for (auto [name, cidr] : {
           std::pair{"torvik7", "10.66.0.7/24"},
           std::pair{"torvik0", "10.66.1.0/16"},
           std::pair{"torvik254", "192.168.255.254/16"},
           std::pair{"torvik1", "172.31.0.1/30"},
           std::pair{"torvik9", "100.64.0.9/20"},
       }) {
    SCOPED_TRACE(cidr);
    auto request = Parse({name, cidr});
    // ASSERT ends the test at the first refusal and prints its text, so the field checks below
    // never read a failed Result.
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
                "address \"10.66.0.7/7\": the prefix must be from /16 to /30"},
           Case{{"torvik7", "10.66.0.7/15"},
                "address \"10.66.0.7/15\": the prefix must be from /16 to /30"},
           Case{{"torvik7", "10.1.2.7/31"},
                "address \"10.1.2.7/31\": the prefix must be from /16 to /30"},
           Case{{"torvik2", "10.1.2.2/32"},
                "address \"10.1.2.2/32\": the prefix must be from /16 to /30"},
           Case{{"torvik0", "10.66.0.0/0"},
                "address \"10.66.0.0/0\": the prefix must be from /16 to /30"},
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

// The machine's network as the helper reads it, in one line per entry.
RouteEntry Route(const char* destination, const char* device, bool local = false) {
  // ParseCIDR's result is dereferenced unchecked, so these helpers take only valid CIDR texts.
  return {*ParseCIDR(destination), device, local};
}
InterfaceAddress Address(const char* interface, const char* cidr) {
  return {interface, *ParseCIDR(cidr)};
}

TEST(AdapterRequestTest, RefusesANetworkThatThisMachineUses) {
  auto request = Parse({"torvik7", "10.66.0.7/24"});
  ASSERT_TRUE(request.ok());
  const std::string taken(kNetworkTakenText);
  struct Case {
    NetworkSnapshot network;
    std::string error;  // "" when the network is free
  };
  for (const Case& c : {
           Case{{}, ""},
           // The default route, also as the two halves a VPN puts in its place.
           Case{{.routes = {Route("0.0.0.0/0", "eth0"), Route("0.0.0.0/1", "tun0"),
                            Route("128.0.0.0/1", "tun0")}},
                ""},
           Case{{.routes = {Route("192.168.1.0/24", "eth0"), Route("10.66.1.0/24", "eth0"),
                            Route("127.0.0.0/8", "lo", true)},
           .addresses = {Address("lo", "127.0.0.1/8"), Address("eth0", "10.66.1.10/24")}},
                ""},
           // A VPN's route to a whole private range, with no address of ours in it.
           Case{{.routes = {Route("10.0.0.0/8", "wg0")}}, taken + "10.0.0.0/8 через wg0"},
           // A route to a single host within the room's network.
           Case{{.routes = {Route("10.66.0.200/32", "eth1")}}, taken + "10.66.0.200/32 через eth1"},
           Case{{.routes = {Route("10.66.0.0/16", "")}}, taken + "10.66.0.0/16"},
           // Addresses the machine takes for itself without an interface address (AnyIP).
           Case{{.routes = {Route("10.66.0.0/20", "lo", true)}}, taken + "10.66.0.0/20 через lo"},
           Case{{.addresses = {Address("eth0", "10.66.0.9/24")}}, taken + "10.66.0.9/24 на eth0"},
           Case{{.addresses = {Address("eth0", "10.1.2.3/8")}}, taken + "10.1.2.3/8 на eth0"},
           // Another room's adapter, whoever made it: that room's packets would go astray.
           Case{{.routes = {Route("10.66.0.0/24", "torvik9")}},
                taken + "10.66.0.0/24 через torvik9"},
           Case{{.addresses = {Address("torvik9", "10.66.0.9/24")}},
                taken + "10.66.0.9/24 на torvik9"},
       }) {
    SCOPED_TRACE(c.error);
    // A free network is expected to give an empty Text, matching the empty `error` of those cases.
    EXPECT_EQ(CheckNetworkIsFree(*request, c.network).Text(), c.error);
  }
}

// Every entry on torvik7 is skipped, including its local /32 route, while another room's address
// in the same network is still reported.
TEST(AdapterRequestTest, TheCheckAfterTheSetUpLeavesOutTheAdapterItself) {
  auto request = Parse({"torvik7", "10.66.0.7/24"});
  ASSERT_TRUE(request.ok());
  NetworkSnapshot network{
      .routes = {Route("10.66.0.0/24", "torvik7"), Route("10.66.0.7/32", "torvik7", true)},
      .addresses = {Address("torvik7", "10.66.0.7/24")}};
  // An empty Error converts to false here, so this asserts that no overlap was found.
  EXPECT_FALSE(CheckNetworkIsFree(*request, network, "torvik7"));
  network.addresses.push_back(Address("torvik9", "10.66.0.9/24"));
  EXPECT_EQ(CheckNetworkIsFree(*request, network, "torvik7").Text(),
            std::string(kNetworkTakenText) + "10.66.0.9/24 на torvik9");
}

TEST(AdapterRequestTest, AbandonedAdaptersAreRoomTunsWithoutCarrier) {
  // Each link lists index, name, kind and carrier. torvik7 has a carrier, torvik8 is a veth, wg0
  // fails the name rule and torvik07 has a leading zero, so only torvik5 and torvik255 remain.
  const std::vector<netlink::Link> links = {
      {1, "lo", "", true},           {2, "torvik5", "tun", false},  // persistent, nobody attached
      {3, "torvik7", "tun", true},                                  // in use
      {4, "torvik8", "veth", false},                                // not ours to touch
      {5, "wg0", "tun", false},      {6, "torvik07", "tun", false}, {7, "torvik255", "tun", false},
  };
  std::vector<std::string> names;
  for (const auto& link : AbandonedRoomAdapters(links)) names.push_back(link.name);
  // The expected list is in input order, as AbandonedRoomAdapters keeps it.
  EXPECT_EQ(names, (std::vector<std::string>{"torvik5", "torvik255"}));
}

}  // namespace
}  // namespace torvik::platform
