#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::net {

// One header field. Names compare without regard to letter case; order is kept as given.
struct HttpHeader {
  std::string name;
  std::string value;

  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

using HttpHeaders = std::vector<HttpHeader>;

// The value of the first field called `name` (any letter case); nullopt when there is none.
std::optional<std::string> HeaderValue(const HttpHeaders& headers, std::string_view name);
// Replaces every field called `name` by one field with `value`, at the place of the first
// one (at the end when there was none).
void SetHeader(HttpHeaders& headers, std::string_view name, std::string value);
// Removes every field called `name`.
void RemoveHeader(HttpHeaders& headers, std::string_view name);

// ASCII case-insensitive comparison, as header names and hosts compare.
bool EqualFold(std::string_view a, std::string_view b);

struct HttpRequest {
  std::string method = "GET";
  // Absolute http or https URL; the fragment, if any, is not sent.
  std::string url;
  // Sent in this order after "Host". The client adds "Host" (unless given here),
  // "User-Agent" (unless given here) and "Content-Length" (for a body, and for POST, PUT
  // and PATCH); a "Content-Length" or "Transfer-Encoding" given here is replaced.
  HttpHeaders headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // in the order received
  std::string body;     // the whole body; empty when a BodyWriter took it
  std::string url;      // the URL that gave this response, after any redirects
};

}  // namespace torvik::net
