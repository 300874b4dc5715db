#include "identity/server_origin.h"

#include <boost/url/parse.hpp>
#include <cctype>

#include "base/strings.h"

namespace torvik::identity {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string ServerOrigin(std::string_view base_url) {
  base_url = TrimAsciiSpace(base_url);
  const auto url = boost::urls::parse_uri(base_url);
  if (!url || !url->has_authority() || url->encoded_host().empty()) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    return std::string(base_url);
  }

  const std::string scheme = Lower(url->scheme());
  std::string origin = scheme + "://" + Lower(url->encoded_host());
  if (url->has_port() && !url->port().empty()) {
    // port_number() is 0 for a port beyond 65535: such a port stays as written.
    const unsigned number = url->port_number();
    const bool is_default =
        (scheme == "http" && number == 80) || (scheme == "https" && number == 443);
    if (!is_default)
      origin += ":" + (number != 0 ? std::to_string(number) : std::string(url->port()));
  }
  return origin;
}

}  // namespace torvik::identity
