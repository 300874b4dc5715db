/*
 * Pulls an invite token out of pasted text. The text is trimmed and tested against three prefixes:
 * the service's https and http join links, built from the host that HostPart takes from the base
 * URL, then the deep-link prefix. The first prefix that matches is cut off. Otherwise the text is
 * parsed as a URI reference and its last non-empty path piece is returned. Failing that, the
 * trimmed text itself is returned.
 */
#include "core/invite_token.h"

#include <boost/url/parse.hpp>
#include <vector>

#include "base/json_read.h"
#include "base/strings.h"

namespace torvik::core {
namespace {

constexpr std::string_view kDeepLinkPrefix = "torvik://join/";

// The service's address without its scheme and trailing slashes: "torvik.lan" of
// "https://torvik.lan/".
std::string_view HostPart(std::string_view base_url) {
  // The scheme test ignores ASCII case, and at most one scheme is removed.
  for (std::string_view scheme : {"https://", "http://"}) {
    if (base_url.size() >= scheme.size() &&
        EqualFoldASCII(base_url.substr(0, scheme.size()), scheme)) {
      base_url.remove_prefix(scheme.size());
      break;
    }
  }
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return base_url;
}

}  // namespace

std::string ExtractInviteToken(std::string_view text, std::string_view service_base_url) {
  const std::string_view trimmed = TrimAsciiSpace(text);

  std::vector<std::string> prefixes;
  // An empty host, as from an empty base URL, adds no join-link prefixes, so only the deep link is
  // known before parsing.
  if (const std::string_view host = HostPart(service_base_url); !host.empty()) {
    prefixes.push_back("https://" + std::string(host) + "/join/");
    prefixes.push_back("http://" + std::string(host) + "/join/");
  }
  prefixes.emplace_back(kDeepLinkPrefix);
  for (const auto& prefix : prefixes) {
    // The prefix must match exactly, case included, and whatever follows it is returned untouched,
    // trailing slash too.
    if (trimmed.starts_with(prefix)) return std::string(trimmed.substr(prefix.size()));
  }

  auto url = boost::urls::parse_uri_reference(trimmed);
  if (!url) return std::string(trimmed);
  std::string path = url->path();
  const auto first = path.find_first_not_of('/');
  if (first == std::string::npos) return std::string(trimmed);
  // Slashes are cut from both ends, so "/x/abc123/" becomes "x/abc123", whose last piece is
  // "abc123".
  path = path.substr(first, path.find_last_not_of('/') - first + 1);
  const std::string last = path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  if (!last.empty()) return last;
  return std::string(trimmed);
}

}  // namespace torvik::core
