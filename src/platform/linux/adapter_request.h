#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/cidr.h"

// What the adapter helper is asked to do, checked before it does anything. The helper runs
// with CAP_NET_ADMIN for any local user, so it takes nothing but what a room needs: an
// adapter named "torvik" and the last number of its address, and an IPv4 address of a
// private network that no other interface of this machine uses.
namespace torvik::platform {

struct AdapterRequest {
  std::string name;  // "torvik7"
  std::string cidr;  // "10.66.0.7/24"
  Cidr address;
};

// How the helper is called, for its errors.
inline constexpr std::string_view kAdapterHelperUsage =
    "usage: torvik-adapter-helper torvikN A.B.C.N/PREFIX (with a Unix socket as descriptor 3)";

// Checks the helper's arguments (those after the program name). Errors name the argument
// and what is wrong with it.
Result<AdapterRequest> ParseAdapterRequest(std::span<const std::string_view> args);

// An address an interface of this machine has.
struct InterfaceAddress {
  std::string interface;
  Cidr address;
};

// Refuses a request whose network overlaps the network of an address of another interface
// (other than our own adapters), so that the helper cannot take over traffic meant for the
// machine's real networks.
Error CheckNetworkIsFree(const AdapterRequest& request,
                         std::span<const InterfaceAddress> addresses);

// The IPv4 addresses of this machine's interfaces (in the caller's network namespace).
Result<std::vector<InterfaceAddress>> ListInterfaceAddresses();

}  // namespace torvik::platform
