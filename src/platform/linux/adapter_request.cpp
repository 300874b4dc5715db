/*
 * Checks the adapter helper's two arguments and tests the requested room network against this
 * machine's IPv4 routes and interface addresses. ParseAdapterRequest runs its checks in a fixed
 * order: argument count, name form, IPv4 parse, prefix bounds, private range, host part, and
 * finally whether the name's number equals the address's last number. The first check that fails
 * decides the error text. ReadNetworkSnapshot fills a NetworkSnapshot from netlink links and
 * routes and from getifaddrs, and CheckNetworkIsFree scans it for the first overlap.
 * AbandonedRoomAdapters uses the same name rule as ParseAdapterRequest, through IsRoomAdapterName.
 */
#include "platform/linux/adapter_request.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>

#include "base/format.h"
#include "platform/linux/errno_text.h"
#include "platform/linux/tun_netlink.h"

namespace torvik::platform {
namespace {

// IsRoomAdapterName and the final name check in ParseAdapterRequest both cut exactly this many
// characters off the front of the name.
constexpr std::string_view kAdapterPrefix = "torvik";

uint32_t Ipv4(const Cidr& cidr) {
  const auto& a = cidr.address;
  return (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
}

// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined in C++; prefix 24
// gives 0xFFFFFF00.
uint32_t MaskOf(int prefix) { return prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix); }

// The private and shared address ranges a room's network may lie in.
struct Range {
  uint32_t network;
  int prefix;
};
// Each network is stored in the integer form Ipv4 produces, so it can be compared directly with a
// masked request address.
constexpr Range kRoomRanges[] = {
    {0x0A000000, 8},   // 10.0.0.0/8
    {0x64400000, 10},  // 100.64.0.0/10
    {0xAC100000, 12},  // 172.16.0.0/12
    {0xC0A80000, 16},  // 192.168.0.0/16
};

// A number from 0 to 255 in decimal without leading zeros.
bool IsOctetText(std::string_view text) {
  // At most three digits keeps the value at 999 or less, so the stoi below cannot overflow, and
  // the digit loop leaves it no sign or space to read.
  if (text.empty() || text.size() > 3) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  // A leading zero such as "07" is refused so each number has one spelling; a lone "0" passes.
  if (text.size() > 1 && text[0] == '0') return false;
  return std::stoi(std::string(text)) <= 255;
}

}  // namespace

// For exactly "torvik" the remainder is empty, and IsOctetText refuses it.
bool IsRoomAdapterName(std::string_view name) {
  return name.starts_with(kAdapterPrefix) && IsOctetText(name.substr(kAdapterPrefix.size()));
}

Result<AdapterRequest> ParseAdapterRequest(std::span<const std::string_view> args) {
  if (args.size() != 2) return Error::New(std::string(kAdapterHelperUsage));
  // Both texts are kept as given; `address` stays empty until the CIDR has parsed.
  AdapterRequest request{std::string(args[0]), std::string(args[1]), {}};

  const std::string_view name = args[0];
  if (!IsRoomAdapterName(name)) {
    return Errorf("adapter name %q: not torvik followed by a number from 0 to 255", name);
  }

  auto cidr = ParseCIDR(args[1]);
  if (!cidr || cidr->ipv6) return Errorf("address %q: not an IPv4 address with a prefix", args[1]);
  request.address = *cidr;
  const uint32_t address = Ipv4(*cidr);
  const int prefix = cidr->prefix;
  // A /31 or /32 has no network of peers, and its local route would outrank any other
  // route of the machine; below /16 a room takes more than any room needs.
  if (prefix < kShortestRoomPrefix || prefix > kLongestRoomPrefix) {
    return Errorf("address %q: the prefix must be from /%d to /%d", args[1], kShortestRoomPrefix,
                  kLongestRoomPrefix);
  }
  bool private_network = false;
  for (const Range& range : kRoomRanges) {
    if (prefix >= range.prefix && (address & MaskOf(range.prefix)) == range.network) {
      private_network = true;
    }
  }
  if (!private_network) {
    return Errorf(
        "address %q: the network must lie within 10.0.0.0/8, 100.64.0.0/10, 172.16.0.0/12 or "
        "192.168.0.0/16",
        args[1]);
  }
  // The first and the last address of a network are no host's.
  const uint32_t host = address & ~MaskOf(prefix);
  if (host == 0 || host == ~MaskOf(prefix)) {
    return Errorf("address %q: the network's own or broadcast address", args[1]);
  }
  if (name.substr(kAdapterPrefix.size()) != std::to_string(address & 0xff)) {
    return Errorf("adapter name %q: does not end in the last number of %s", name, args[1]);
  }
  return request;
}

// Routes are scanned before addresses, and the first overlap found is returned; an empty Error
// means nothing overlaps.
Error CheckNetworkIsFree(const AdapterRequest& request, const NetworkSnapshot& network,
                         std::string_view own_adapter) {
  const uint32_t ours = Ipv4(request.address);
  // Two networks overlap when the shorter prefix's mask puts both in the same network.
  auto overlaps = [&](const Cidr& other) {
    const uint32_t mask = MaskOf(std::min(request.address.prefix, other.prefix));
    return !other.ipv6 && (ours & mask) == (Ipv4(other) & mask);
  };
  auto taken = [](const std::string& what) {
    return Error::New(std::string(kNetworkTakenText) + what);
  };
  for (const RouteEntry& route : network.routes) {
    // An empty `own_adapter` skips nothing.
    if (!own_adapter.empty() && route.device == own_adapter) continue;
    if (!route.local && route.destination.prefix <= 1) continue;  // the default route
    if (!overlaps(route.destination)) continue;
    std::string what = Format("%s/%d", route.destination.AddressText(), route.destination.prefix);
    if (!route.device.empty()) what += " через " + route.device;
    return taken(what);
  }
  for (const InterfaceAddress& other : network.addresses) {
    if (!own_adapter.empty() && other.interface == own_adapter) continue;
    if (!overlaps(other.address)) continue;
    return taken(
        Format("%s/%d на %s", other.address.AddressText(), other.address.prefix, other.interface));
  }
  return {};
}

Result<std::vector<InterfaceAddress>> ListInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return Errorf("list interface addresses: %s", ErrnoText(errno));
  }
  std::vector<InterfaceAddress> addresses;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // Only IPv4 entries that carry both an address and a netmask are kept; other families and bare
    // links are skipped.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_netmask) continue;
    InterfaceAddress address{entry->ifa_name, {}};
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    // sin_addr is in network byte order, so the bytes land first number first, as Cidr holds them.
    std::memcpy(address.address.address.data(), &in->sin_addr, 4);
    const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
    address.address.prefix = __builtin_popcount(mask->sin_addr.s_addr);
    addresses.push_back(std::move(address));
  }
  ::freeifaddrs(list);
  return addresses;
}

Result<NetworkSnapshot> ReadNetworkSnapshot() {
  auto links = netlink::ListLinks();
  if (!links) return links.error();
  std::map<int, std::string> names;
  // Routes name their device by interface index only, so this map turns indices into names.
  for (const netlink::Link& link : *links) names[link.index] = link.name;
  auto routes = netlink::ListIpv4Routes();
  if (!routes) return routes.error();
  auto addresses = ListInterfaceAddresses();
  if (!addresses) return addresses.error();

  NetworkSnapshot network;
  network.addresses = std::move(*addresses);
  for (const netlink::Ipv4Route& route : *routes) {
    const bool local = route.table == RT_TABLE_LOCAL;
    // The local table's broadcast routes belong to addresses listed already.
    if (route.table != RT_TABLE_MAIN && !(local && route.type == RTN_LOCAL)) continue;
    // A route whose index matches no listed link gets an empty device name.
    const auto name = names.find(route.interface);
    network.routes.push_back(
        {route.destination, name == names.end() ? std::string() : name->second, local});
  }
  return network;
}

std::vector<netlink::Link> AbandonedRoomAdapters(std::span<const netlink::Link> links) {
  std::vector<netlink::Link> abandoned;
  for (const netlink::Link& link : links) {
    // All three conditions must hold: a tun kind, no carrier, and a name IsRoomAdapterName
    // accepts.
    if (link.kind == "tun" && !link.carrier && IsRoomAdapterName(link.name)) {
      abandoned.push_back(link);
    }
  }
  return abandoned;
}

}  // namespace torvik::platform
