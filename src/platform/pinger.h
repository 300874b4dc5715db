#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"

namespace torvik::platform {

// How long one ping waits for its answer.
inline constexpr Duration kPingTimeout = 2000ms;

// The outcome of one ping.
struct PingResult {
  // As shown to the user: "<1ms", "12ms", "timeout", or "?" for an answer without a time.
  std::string rtt;
  // What the ping said, for the log only.
  std::string raw;

  bool operator==(const PingResult&) const = default;
};

// Sends one echo request to an IP address and waits up to kPingTimeout for the answer.
class Pinger {
 public:
  virtual ~Pinger() = default;
  // `address` is an IP address literal. Never fails: a ping that cannot be sent, gets no
  // answer in time, or whose context ends counts as "timeout". The calling coroutine must
  // run on a strand or a single-threaded loop.
  virtual Awaitable<PingResult> Ping(Context ctx, std::string address) = 0;
};

// The pinger of this operating system; times answers on `clock`. Implemented per system
// under platform/<os>/pinger.cpp.
std::shared_ptr<Pinger> NewSystemPinger(Clock& clock);

// A round-trip time as shown to the user: whole milliseconds, "<1ms" below one.
std::string RttText(Duration rtt);

// True for an IPv4 or IPv6 address literal (no leading zeros, no zone, no name).
bool IsIPLiteral(std::string_view text);

}  // namespace torvik::platform
