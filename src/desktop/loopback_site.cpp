/*
 * Builds, from the listener's endpoint, the accepted Host values (lower case) and Origin values,
 * the page and bridge URLs and the content security policy, then checks incoming headers against
 * those lists. Both lists hold the endpoint's own address first and "localhost" second.
 */
#include "desktop/loopback_site.h"

#include <boost/algorithm/string/case_conv.hpp>

#include "base/format.h"

namespace torvik::desktop {

LoopbackSite::LoopbackSite(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  const int port = endpoint.port();
  for (const std::string& name : {host, std::string("localhost")}) {
    hosts_.push_back(boost::algorithm::to_lower_copy(Format("%s:%d", name, port)));
    origins_.push_back(Format("http://%s:%d", name, port));
  }
  // The endpoint's own address is first in the loop, so the page URL names the address rather than
  // "localhost".
  page_url_ = origins_.front();
  bridge_url_ = Format("ws://%s:%d/bridge", host, port);
  csp_ = Format(
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
      "font-src 'self' data:; connect-src 'self' ws://%s:%d; object-src 'none'; "
      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
      host, port);
}

bool LoopbackSite::IsOwnHost(std::string_view host) const {
  const std::string lower = boost::algorithm::to_lower_copy(std::string(host));
  for (const auto& own : hosts_) {
    if (lower == own) return true;
  }
  return false;
}

bool LoopbackSite::IsOwnOrigin(std::string_view origin) const {
  for (const auto& own : origins_) {
    if (origin == own) return true;
  }
  return false;
}

}  // namespace torvik::desktop
