#include "net/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/format.h"
#include "net/http.h"

namespace torvik::net {
namespace {

namespace urls = boost::urls;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "parse url ...: <reason>", whose cause is the reason alone, whose cause is ErrURLSyntax().
Error SyntaxError(std::string_view text, std::string_view reason) {
  const Error cause = Error::WithCause(std::string(reason), ErrURLSyntax());
  return Error::WithCause(Format("parse url %q: %s", RedactURL(text), reason), cause);
}

// Characters Boost.URL refuses with nothing better than "leftover": named here so that
// the reason says what is wrong.
std::string BadCharacter(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return "invalid control character in URL";
    if (c == ' ') return "invalid character \" \" in URL";
    if (c >= 0x80) {
      return "non-ASCII character in URL (an internationalised host name must be written in "
             "its xn-- form)";
    }
  }
  return "";
}

}  // namespace

const Error& ErrURLSyntax() {
  static const Error error = Error::New("invalid URL");
  return error;
}

const Error& ErrMissingHost() {
  static const Error error = Error::New("missing host");
  return error;
}

const Error& ErrUnsupportedScheme() {
  static const Error error = Error::New("unsupported protocol scheme");
  return error;
}

Result<HttpURL> ParseHttpURL(std::string_view text) {
  if (std::string bad = BadCharacter(text); !bad.empty()) return SyntaxError(text, bad);
  auto parsed = urls::parse_uri(text);
  if (!parsed) return SyntaxError(text, parsed.error().message());
  urls::url_view url = *parsed;
  HttpURL out;
  out.scheme = Lower(url.scheme());
  if (out.scheme != "http" && out.scheme != "https") {
    return Error::WithCause(Format("unsupported protocol scheme %q", std::string(url.scheme())),
                            ErrUnsupportedScheme());
  }
  if (!url.has_authority() || url.encoded_host().empty()) {
    return Error::WithCause(Format("parse url %q: missing host", RedactURL(text)),
                            ErrMissingHost());
  }
  // Boost.URL 1.81 reads "host:8a/x" as the port "8" and the path "a/x": a path after an
  // authority starts with "/", so anything else is the rest of a bad port.
  const std::string_view path = url.encoded_path();
  if (!path.empty() && path.front() != '/') {
    return SyntaxError(
        text, Format("invalid port %q after host",
                     ":" + std::string(url.port()) + std::string(path.substr(0, path.find('/')))));
  }
  out.tls = out.scheme == "https";
  out.host = url.host_address();
  out.port = out.tls ? 443 : 80;
  out.host_header = std::string(url.encoded_host());
  if (url.has_port() && !url.port().empty()) {
    // port_number() wraps above 65535; the digits are checked here instead.
    const std::string_view digits = url.port();
    uint32_t port = 0;
    for (char c : digits) {
      port = port * 10 + static_cast<uint32_t>(c - '0');
      if (port > 65535) break;
    }
    if (port == 0 || port > 65535) return SyntaxError(text, "invalid port");
    out.port = static_cast<uint16_t>(port);
    out.host_header += ":" + std::string(digits);
  }
  out.target = std::string(url.encoded_target());
  if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");
  out.absolute = out.scheme + "://" + out.host_header + out.target;
  return out;
}

std::string RedactURL(std::string_view text) {
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  const size_t start = scheme_end + 3;
  const size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + std::string(text.substr(start + at + 1));
}

}  // namespace torvik::net
