#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string_view>

#include "desktop/loopback_site.h"
#include "ui_bundle/bundle.h"

namespace torvik::desktop {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The answer to a request for the page or one of its files: GET and HEAD of "/" (index.html)
// and of the bundle's files, with a strong ETag (If-None-Match answers 304), no-cache for
// everything but the hashed files under assets/, and the site's security headers on every
// answer. Another method is refused with 405, another path with 404. The Host header is the
// caller's to check.
HttpResponse PageResponse(const ui_bundle::Bundle& bundle, const LoopbackSite& site,
                          const HttpRequest& request);
// The same with the page's Content-Security-Policy given: for a page served otherwise than
// over the loopback listener (the window's own scheme).
HttpResponse PageResponse(const ui_bundle::Bundle& bundle, std::string_view csp,
                          const HttpRequest& request);

// A short plain-text answer (errors), closing the connection.
HttpResponse PlainResponse(boost::beast::http::status status, unsigned version, std::string body);

}  // namespace torvik::desktop
