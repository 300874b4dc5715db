#pragma once

#include <string>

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

// The text of errno value `err`, lower-case first letter ("operation not permitted").
std::string ErrnoText(int err);

}  // namespace torvik::platform::netlink
