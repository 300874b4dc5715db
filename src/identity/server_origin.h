#pragma once

#include <string>
#include <string_view>

namespace torvik::identity {

// The origin of a service base URL, the one name of a server whatever way its address is
// written: "scheme://host[:port]" with scheme and host in lower case, the port left out when
// it is the scheme's default (80 for http, 443 for https), and no user info, path, query or
// fragment. "HTTPS://Svc.Example:443/api/" and "https://svc.example" give the same origin.
//
// Text that is not an absolute URL with a host ("" of the in-process mock among it) stands
// for itself: the text trimmed of white space and trailing "/". Never fails.
std::string ServerOrigin(std::string_view base_url);

}  // namespace torvik::identity
