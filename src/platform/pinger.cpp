#include "platform/pinger.h"

#include <boost/url/grammar/parse.hpp>
#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

namespace torvik::platform {

std::string RttText(Duration rtt) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count();
  if (ms < 1) return "<1ms";
  return std::to_string(ms) + "ms";
}

// The grammar of RFC 3986 (no leading zeros in IPv4, no zone in IPv6): plain parsing that
// reads alike on every system, unlike the C library's inet_pton.
bool IsIPLiteral(std::string_view text) {
  return boost::urls::parse_ipv4_address(text).has_value() ||
         boost::urls::parse_ipv6_address(text).has_value();
}

}  // namespace torvik::platform
