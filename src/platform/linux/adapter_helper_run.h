#pragma once

#include <string>

#include "base/duration.h"
#include "base/result.h"

// Running the adapter helper (adapter_helper_main.cpp) from the client.
namespace torvik::platform {

// How long one run of the helper may take: its firewall tools have deadlines of their own,
// this bounds the whole.
inline constexpr Duration kAdapterHelperTimeout = 60s;

// Runs the helper at `path` for the adapter `name` with the address `cidr`, and returns the
// adapter's open descriptor (close-on-exec, owned by the caller), after checking that it is
// the TUN adapter of that name. The helper gets no environment, nothing on its standard
// descriptors and one end of a fresh socket pair as descriptor 3; it is killed after
// `timeout`. Errors: the helper's own text (such as "create TUN \"torvik7\": ..."), or
// "adapter helper %q: <how it ended>". Blocks until the helper has exited.
Result<int> RunAdapterHelper(const std::string& path, const std::string& name,
                             const std::string& cidr, Duration timeout = kAdapterHelperTimeout);

}  // namespace torvik::platform
