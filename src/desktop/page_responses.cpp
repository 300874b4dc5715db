/*
 * Builds the HTTP answers for the interface page and its bundled files, plus a bare plain-text
 * answer for errors. Each PageResponse goes through the same checks in order: the method, then the
 * request target, then a bundle lookup, then If-None-Match. Refusals come from Answer, and every
 * answer that PageResponse makes carries the security headers with the given
 * Content-Security-Policy. PlainResponse sends none of those headers except nosniff.
 */
#include "desktop/page_responses.h"

#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>

namespace torvik::desktop {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kRevalidate = "no-cache";

// Whether an If-None-Match list ("*", or tags separated by commas, weak ones with W/) holds
// `etag`. The comparison is the weak one, as RFC 9110 asks for this header.
bool ListHoldsTag(std::string_view list, std::string_view etag) {
  // Splits on each comma and trims spaces and tabs around each entry. For example, `"other",
  // W/"abc"` against `"abc"` fails on the first entry, then trims the second to `W/"abc"`, drops
  // the `W/` and matches. A header that is absent reads as an empty view, so the loop never runs
  // and the result is false.
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view tag = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t')) tag.remove_prefix(1);
    while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t')) tag.remove_suffix(1);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    if (tag == "*" || tag == etag) return true;
  }
  return false;
}

void SetSecurityHeaders(HttpResponse& response, std::string_view csp) {
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Content-Security-Policy", csp);
  response.set("Referrer-Policy", "no-referrer");
}

// Used for every refusal from PageResponse (405, 400, 404). These answers are never cached and
// keep the request's keep-alive choice.
HttpResponse Answer(http::status status, const HttpRequest& request, std::string_view csp,
                    std::string body) {
  HttpResponse response{status, request.version()};
  SetSecurityHeaders(response, csp);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::cache_control, kRevalidate);
  response.keep_alive(request.keep_alive());
  // The length is set from the body even for HEAD, so a HEAD answer reports the size the GET body
  // would have.
  response.content_length(body.size());
  if (request.method() != http::verb::head) response.body() = std::move(body);
  return response;
}

}  // namespace

HttpResponse PageResponse(const ui_bundle::Bundle& bundle, const LoopbackSite& site,
                          const HttpRequest& request) {
  return PageResponse(bundle, site.content_security_policy(), request);
}

HttpResponse PageResponse(const ui_bundle::Bundle& bundle, std::string_view csp,
                          const HttpRequest& request) {
  const bool head = request.method() == http::verb::head;
  if (!head && request.method() != http::verb::get) {
    auto response =
        Answer(http::status::method_not_allowed, request, csp, "only GET and HEAD are served");
    response.set(http::field::allow, "GET, HEAD");
    return response;
  }
  // Only origin-form targets such as "/a?b" are accepted. path() gives the percent-decoded path
  // with no query, so "/sub%20dir/x.css?v=1" is looked up as "sub dir/x.css".
  auto target = boost::urls::parse_origin_form(request.target());
  if (!target) return Answer(http::status::bad_request, request, csp, "bad request target");
  std::string path = target->path();
  if (path == "/") path = "/index.html";
  // The leading slash is cut off before the lookup. No dot segments are resolved here, so what a
  // path like "assets/../index.html" finds is left to Bundle::Find.
  const ui_bundle::Asset* asset = path.starts_with('/') ? bundle.Find(path.substr(1)) : nullptr;
  if (asset == nullptr) return Answer(http::status::not_found, request, csp, "not found");

  const bool unchanged = ListHoldsTag(request[http::field::if_none_match], asset->etag);
  HttpResponse response{unchanged ? http::status::not_modified : http::status::ok,
                        request.version()};
  SetSecurityHeaders(response, csp);
  response.set(http::field::etag, asset->etag);
  response.set(http::field::cache_control, asset->immutable ? kImmutable : kRevalidate);
  response.keep_alive(request.keep_alive());
  // A 304 still carries the ETag, Cache-Control and security headers, but no Content-Type, length
  // or body.
  if (unchanged) return response;
  response.set(http::field::content_type, asset->content_type);
  if (!head) {
    response.body().assign(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
  }
  // Set after the body so that HEAD, whose body stays empty, still states the file's size.
  response.content_length(asset->bytes.size());
  return response;
}

HttpResponse PlainResponse(http::status status, unsigned version, std::string body) {
  HttpResponse response{status, version};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  response.keep_alive(false);
  response.body() = std::move(body);
  // Sets Content-Length from the body. Together with keep_alive(false), the client reads exactly
  // this answer and then sees the connection close.
  response.prepare_payload();
  return response;
}

}  // namespace torvik::desktop
