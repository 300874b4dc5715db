#include "desktop/window_requests.h"

#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>

#include "base/format.h"
#include "base/json_read.h"

namespace torvik::desktop {
namespace {

constexpr std::pair<std::string_view, WindowRequest::Kind> kOps[] = {
    {"minimise", WindowRequest::Kind::kMinimise},
    {"toggleMaximise", WindowRequest::Kind::kToggleMaximise},
    {"hide", WindowRequest::Kind::kHide},
    {"drag", WindowRequest::Kind::kDrag},
    {"openURL", WindowRequest::Kind::kOpenURL},
};

}  // namespace

Result<WindowRequest> DecodeWindowRequest(std::string_view text) {
  boost::system::error_code error;
  boost::json::value message = ParseJsonLimited(text, error);
  if (error || !message.is_object()) return Error::New("window request: expected a JSON object");
  const auto& object = message.get_object();
  const auto* op = object.if_contains("op");
  if (op == nullptr || !op->is_string()) {
    return Error::New("window request: \"op\" must be a string");
  }
  for (const auto& [name, kind] : kOps) {
    if (op->get_string() != name) continue;
    WindowRequest request{.kind = kind};
    if (kind == WindowRequest::Kind::kOpenURL) {
      const auto* url = object.if_contains("url");
      if (url == nullptr || !url->is_string() || !IsWebURL(url->get_string())) {
        return Error::New("window request: openURL takes an http or https address");
      }
      request.url = std::string(url->get_string());
    }
    return request;
  }
  return Errorf("window request: unknown op %q", std::string_view(op->get_string()));
}

bool IsWebURL(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return false;
  return parsed->has_authority() && !parsed->encoded_host().empty();
}

}  // namespace torvik::desktop
