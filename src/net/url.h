#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace torvik::net {

// An absolute http or https URL as the HTTP client uses it.
struct HttpURL {
  bool tls = false;         // https
  std::string scheme;       // "http" or "https"
  std::string host;         // decoded name or address, without brackets
  uint16_t port = 0;        // the URL's, else 80 or 443
  std::string host_header;  // host and port as written in the URL
  std::string target;       // path and query, for the request line ("/" at least)
  std::string absolute;     // scheme, authority, path and query: the target through a proxy
};

// Parses `text` by the rules of RFC 3986 (Boost.URL) as the HTTP client parses every URL
// it is asked for, so that whatever accepts a URL for later use can check it the same way.
// User information is allowed (and not used); the fragment is dropped. Host names must be
// ASCII: an internationalised name goes in its "xn--" form. Error texts (the URL in them
// without user information):
//   parse url "<url>": <reason>               not an absolute URL; also "missing host",
//                                             "invalid port ...", "invalid character ..."
//   unsupported protocol scheme "<scheme>"    neither http nor https
// The first one's Cause() is an error whose text is the reason alone; it is ErrMissingHost()
// for "missing host" and wraps ErrURLSyntax() for every other reason. The second one's
// cause is ErrUnsupportedScheme().
Result<HttpURL> ParseHttpURL(std::string_view text);

const Error& ErrURLSyntax();          // "invalid URL"
const Error& ErrMissingHost();        // "missing host"
const Error& ErrUnsupportedScheme();  // "unsupported protocol scheme"

// `text` without the user information of its authority ("http://user:pass@host/x" gives
// "http://host/x"); for every URL that goes into an error text, a log line or telemetry,
// well-formed or not. Text without "://" is returned unchanged.
std::string RedactURL(std::string_view text);

}  // namespace torvik::net
