#pragma once

#include <string>

#include "base/duration.h"
#include "base/result.h"
#include "platform/linux/unique_fd.h"

// Running the adapter helper (adapter_helper_main.cpp) from the client.
namespace torvik::platform {

// How long one run of the helper may take: its firewall tools have deadlines of their own,
// this bounds the whole.
inline constexpr Duration kAdapterHelperTimeout = 60s;

// The adapter a helper handed over, and what keeps it: the helper's watcher deletes the
// adapter once `hold` is closed (or this process ends), even when its descriptor is still
// open or was made persistent.
struct HandedAdapter {
  Fd tun;   // the adapter's open descriptor, close-on-exec
  Fd hold;  // our end of the socket the helper was given as descriptor 3, close-on-exec
};

// Runs the helper at `path` for the adapter `name` with the address `cidr`, and returns the
// adapter, after checking that it is the TUN adapter of that name. The helper gets no
// environment, nothing on its standard descriptors and one end of a fresh socket pair as
// descriptor 3; it is killed after `timeout`. Errors: the helper's own text (such as
// "create TUN \"torvik7\": ..." or the Russian kNetworkTakenText with what the network
// overlaps), or "adapter helper %q: <how it ended>". Blocks until the process it started has
// exited, which it does as soon as it has answered; its watcher, which stays, is not this
// process's child.
Result<HandedAdapter> RunAdapterHelper(const std::string& path, const std::string& name,
                                       const std::string& cidr,
                                       Duration timeout = kAdapterHelperTimeout);

}  // namespace torvik::platform
