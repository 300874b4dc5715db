#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "net/http.h"

namespace torvik::service {

// One request as a handler sees it: the path already split into the route's parameters
// (percent-decoded), the query decoded, the whole body read.
struct ServerRequest {
  std::string method;
  std::string path;     // as on the request line, without the query
  std::string pattern;  // the route that matched ("/api/rooms/{room}")
  std::map<std::string, std::string> params;
  std::map<std::string, std::string> query;  // the first value of each key
  net::HttpHeaders headers;
  std::string body;
  std::string remote_address;  // the peer's IP address, without port
  Context ctx;                 // ends when the server stops

  // The route parameter `name`; "" when the route has none of that name.
  const std::string& Param(const std::string& name) const;
  // The token of an "Authorization: Bearer <token>" header; "" when there is none.
  std::string BearerToken() const;
};

struct ServerResponse {
  int status = 200;
  std::string content_type;  // "" for no body
  std::string body;
  net::HttpHeaders headers;  // besides Content-Type and Content-Length
};

// Field name to its messages, for refusals of input that names what is wrong where.
using FieldErrors = std::map<std::string, std::vector<std::string>>;

ServerResponse JsonReply(int status, std::string json);
// {"message": message}: what every refusal carries.
ServerResponse ErrorReply(int status, std::string_view message);
// 422 with {"errors": {...}, "message": message}.
ServerResponse ValidationReply(const FieldErrors& errors, std::string_view message);
ServerResponse HtmlReply(int status, std::string html);
ServerResponse NoContentReply();

// `text` safe to place in HTML text and in quoted attribute values.
std::string EscapeHtml(std::string_view text);

}  // namespace torvik::service
