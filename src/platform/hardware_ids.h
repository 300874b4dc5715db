#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace torvik::platform {

// The error of a machine that offers no usable value at all: "no hardware identifiers
// found". Collectors return this very error (or wrap it), so callers can test with Is().
const Error& NoHardwareIdentifiers();

// The values that identify this machine, in their fixed order; which ones depends on the
// system (linux/hardware_ids.h, windows/hardware_ids.h), and the same machine gives the same
// values on every run. Blocks while it reads system files or runs short-lived tools (each
// with a deadline): call it on a BlockingPool. Implemented per system.
Result<std::vector<std::string>> CollectHardwareIds();

}  // namespace torvik::platform
