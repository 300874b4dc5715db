/*
 * Holds the request accessors and response builders. Param and BearerToken read a parsed
 * ServerRequest; the Reply helpers fill a ServerResponse with a status, a content type and a body;
 * EscapeHtml prepares text for pages built by HtmlReply.
 */
#include "exchange.h"

#include <unistd.h>

#include "base/json_writer.h"

namespace torvik::service {

// A descriptor of -1, left there when the server took the file over, is not closed.
BodyFile::~BodyFile() {
  if (fd >= 0) ::close(fd);
}

const std::string& ServerRequest::Param(const std::string& name) const {
  // A function-local static, so the reference returned for a missing name stays valid after the
  // call.
  static const std::string kEmpty;
  auto it = params.find(name);
  return it == params.end() ? kEmpty : it->second;
}

std::string ServerRequest::BearerToken() const {
  auto value = net::HeaderValue(headers, "Authorization");
  if (!value) return "";
  constexpr std::string_view kScheme = "bearer ";
  // The scheme is matched regardless of case and must be followed by at least one more character,
  // so "Bearer " alone gives "". For "bearer abc \t" the result is "abc".
  if (value->size() <= kScheme.size() ||
      !net::EqualFold(std::string_view(*value).substr(0, kScheme.size()), kScheme)) {
    return "";
  }
  std::string token = value->substr(kScheme.size());
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.pop_back();
  return token;
}

ServerResponse JsonReply(int status, std::string json) {
  ServerResponse response;
  response.status = status;
  response.content_type = "application/json; charset=utf-8";
  response.body = std::move(json);
  return response;
}

ServerResponse ErrorReply(int status, std::string_view message) {
  JsonWriter w;
  w.BeginObject();
  w.Member("message", message);
  w.EndObject();
  return JsonReply(status, w.Take());
}

ServerResponse ValidationReply(const FieldErrors& errors, std::string_view message) {
  JsonWriter w;
  w.BeginObject();
  w.Member("errors", errors);
  w.Member("message", message);
  w.EndObject();
  return JsonReply(422, w.Take());
}

ServerResponse HtmlReply(int status, std::string html) {
  ServerResponse response;
  response.status = status;
  response.content_type = "text/html; charset=utf-8";
  response.body = std::move(html);
  return response;
}

ServerResponse NoContentReply() {
  ServerResponse response;
  response.status = 204;
  return response;
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  // Reserves one byte per input byte, since escaping only makes the string longer.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace torvik::service
