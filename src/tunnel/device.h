#pragma once

// The tunnel's names for the adapter, which the platform layer defines and implements.
#include "platform/tun_device.h"

namespace torvik::tunnel {

using platform::kTunMTU;
using platform::NewTUN;
using platform::TunClosed;
using platform::TunDevice;

}  // namespace torvik::tunnel
