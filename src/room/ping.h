#pragma once

#include <string>

#include "base/asio.h"
#include "base/context.h"
#include "platform/pinger.h"

namespace torvik::room {

// The pinger as the platform layer defines it.
using platform::IsIPLiteral;
using platform::kPingTimeout;
using platform::NewSystemPinger;
using platform::Pinger;
using platform::PingResult;
using platform::RttText;

// One ping of `address` through `pinger`, which must outlive the ping. Anything but an IP address
// literal is never handed on and gives "timeout" with an empty raw text.
Awaitable<PingResult> PingHostDebug(Pinger* pinger, Context ctx, std::string address);

}  // namespace torvik::room
