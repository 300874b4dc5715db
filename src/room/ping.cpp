/*
 * Pings only IP address literals; any other text reports a timeout without reaching the pinger.
 */
#include "room/ping.h"

namespace torvik::room {

Awaitable<PingResult> PingHostDebug(Pinger* pinger, Context ctx, std::string address) {
  if (!IsIPLiteral(address)) co_return PingResult{"timeout", ""};
  co_return co_await pinger->Ping(std::move(ctx), std::move(address));
}

}  // namespace torvik::room
