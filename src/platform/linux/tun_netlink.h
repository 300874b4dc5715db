#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/cidr.h"

// Interface configuration over rtnetlink, in the network namespace of the calling thread.
namespace torvik::platform::netlink {

// The index of the interface `name`.
Result<int> InterfaceIndex(const std::string& name);

// Adds the host address and prefix of `cidr` to the interface, replacing the same address
// if it is already there (so a repeated call succeeds). The kernel adds the route of the
// prefix.
Error AddAddress(int ifindex, const Cidr& cidr);

// Brings the interface up.
Error SetLinkUp(int ifindex);

// Deletes the interface. A TUN device goes too when it is persistent or a descriptor still
// holds it (that descriptor then reads and writes nothing any more).
Error DeleteLink(int ifindex);

// One interface as the kernel lists it.
struct Link {
  int index = 0;
  std::string name;
  std::string kind;  // the driver's kind ("tun", "veth"); "" when it names none
  // Whether the link reports a carrier. A TUN device has one exactly while a descriptor is
  // attached to it: a persistent TUN that nobody holds has none.
  bool carrier = false;
};

// Every interface.
Result<std::vector<Link>> ListLinks();

// One IPv4 route, of any table.
struct Ipv4Route {
  Cidr destination;    // the network; prefix 0 for a default route
  uint32_t table = 0;  // RT_TABLE_MAIN, RT_TABLE_LOCAL, ...
  uint8_t type = 0;    // RTN_UNICAST, RTN_LOCAL, RTN_BLACKHOLE, ...
  int interface = 0;   // the (first) device it leads through; 0 when it names none
};

// Every IPv4 route of every table.
Result<std::vector<Ipv4Route>> ListIpv4Routes();

}  // namespace torvik::platform::netlink
