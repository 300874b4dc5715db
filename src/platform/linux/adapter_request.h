#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/cidr.h"
#include "platform/linux/tun_netlink.h"

// What the adapter helper is asked to do, checked before it does anything. The helper runs
// with CAP_NET_ADMIN for any local user, so it takes nothing but what a room needs: an
// adapter named "torvik" and the last number of its address, and an IPv4 network of a
// private range, /16 to /30, that nothing on this machine uses yet: no route, no address,
// no other room's adapter. Otherwise a user could draw into their own adapter the traffic
// the machine sends to a network it knows, or to another user's room.
namespace torvik::platform {

struct AdapterRequest {
  std::string name;  // "torvik7"
  std::string cidr;  // "10.66.0.7/24"
  Cidr address;
};

// How the helper is called, for its errors.
inline constexpr std::string_view kAdapterHelperUsage =
    "usage: torvik-adapter-helper torvikN A.B.C.N/PREFIX (with a Unix socket as descriptor 3)";

// The prefixes a room's network may have.
inline constexpr int kShortestRoomPrefix = 16;
inline constexpr int kLongestRoomPrefix = 30;

// Checks the helper's arguments (those after the program name). Errors name the argument
// and what is wrong with it.
Result<AdapterRequest> ParseAdapterRequest(std::span<const std::string_view> args);

// True for "torvik" followed by a number from 0 to 255 without leading zeros.
bool IsRoomAdapterName(std::string_view name);

// An address an interface of this machine has.
struct InterfaceAddress {
  std::string interface;
  Cidr address;
};

// A route of the main or the local table, with the name of the device it leads through.
struct RouteEntry {
  Cidr destination;
  std::string device;  // "" when the route names none (blackhole, unreachable, nexthop object)
  bool local = false;  // from the local table: the machine takes such traffic itself
};

// What this machine's IPv4 network is made of, as far as a room may not overlap it.
struct NetworkSnapshot {
  std::vector<RouteEntry> routes;
  std::vector<InterfaceAddress> addresses;
};

// The start of the refusal a user sees (Russian: it reaches the interface unchanged); what
// the room's network overlaps follows it, such as "10.0.0.0/8 через wg0".
inline constexpr std::string_view kNetworkTakenText =
    "сеть комнаты пересекается с сетью этого компьютера: ";

// Refuses a request whose network overlaps a route of the main table (the default route
// aside: 0.0.0.0/0, and the two halves 0.0.0.0/1 and 128.0.0.0/1 by which VPNs replace
// it), a local route, or the address of any interface, room adapters included. What
// belongs to `own_adapter` is left out: the check after the set-up sees the adapter itself.
Error CheckNetworkIsFree(const AdapterRequest& request, const NetworkSnapshot& network,
                         std::string_view own_adapter = {});

// The IPv4 addresses of this machine's interfaces (in the caller's network namespace).
Result<std::vector<InterfaceAddress>> ListInterfaceAddresses();

// The routes of the main and the local table, and the addresses, of the caller's network
// namespace.
Result<NetworkSnapshot> ReadNetworkSnapshot();

// The room adapters among `links` that nobody holds: TUN devices named like a room's that
// have no carrier, which only a persistent TUN without an attached descriptor lacks. They
// are left over from a helper that was killed before it could remove its adapter.
std::vector<netlink::Link> AbandonedRoomAdapters(std::span<const netlink::Link> links);

}  // namespace torvik::platform
