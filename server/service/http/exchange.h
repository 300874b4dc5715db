#pragma once

#include <boost/asio/ip/address.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "net/http.h"

namespace torvik::service {

// What a request's work runs under.
struct RequestScope {
  Context ctx;  // ends when the server stops
  // Keeps the server's event loop alive while held. Work handed to other threads holds it
  // until it has finished waking the request's task, which may come after the server
  // stopped: the loop must not go away under that wake-up.
  std::shared_ptr<const void> loop;
};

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
  std::string remote_address;  // the peer's IP address, without port ("unknown" when lost)
  // The same address to compute with; unspecified (0.0.0.0) when it could not be read.
  boost::asio::ip::address peer_address;
  RequestScope scope;

  // The route parameter `name`; "" when the route has none of that name.
  const std::string& Param(const std::string& name) const;
  // The token of an "Authorization: Bearer <token>" header; "" when there is none.
  std::string BearerToken() const;
};

// An open file that a response sends as its body; closes the descriptor unless the server
// took it over.
struct BodyFile {
  explicit BodyFile(int descriptor) : fd(descriptor) {}
  ~BodyFile();
  BodyFile(const BodyFile&) = delete;
  BodyFile& operator=(const BodyFile&) = delete;

  int fd = -1;
};

struct ServerResponse {
  int status = 200;
  std::string content_type;  // "" for no body
  std::string body;
  // When set, the body is this file instead of `body`, read from disk as the peer takes it:
  // any size, little memory. The write time limit then covers each piece, not the whole.
  std::shared_ptr<BodyFile> file;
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
