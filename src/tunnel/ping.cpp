/*
 * Formats ping times, and pings only numeric IPv4 or IPv6 addresses.
 */
#include "tunnel/ping.h"

#include <arpa/inet.h>

#include <array>

namespace torvik::tunnel {

std::string RttText(Duration rtt) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count();
  // Milliseconds are truncated, so 1.9 ms gives "1ms" and 0.4 ms gives "<1ms".
  if (ms < 1) return "<1ms";
  return std::to_string(ms) + "ms";
}

bool IsIPLiteral(std::string_view text) {
  // inet_pton reads a C string, which an embedded NUL would cut short.
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string s(text);
  std::array<unsigned char, 16> buf;
  return ::inet_pton(AF_INET, s.c_str(), buf.data()) == 1 ||
         ::inet_pton(AF_INET6, s.c_str(), buf.data()) == 1;
}

Awaitable<PingResult> PingHostDebug(Pinger* pinger, Context ctx, std::string address) {
  // Host names and other non-literals count as a timeout without any ping.
  if (!IsIPLiteral(address)) co_return PingResult{"timeout", ""};
  co_return co_await pinger->Ping(std::move(ctx), std::move(address));
}

}  // namespace torvik::tunnel
