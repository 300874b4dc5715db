#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace torvik::desktop {

// What the page asks of its window besides bound-method calls: the title bar's buttons, a
// drag of the window by its title bar, and opening a link in the user's browser. The page
// sends them as JSON: {"op": "minimise"}, {"op": "openURL", "url": "https://..."}.
struct WindowRequest {
  enum class Kind { kMinimise, kToggleMaximise, kHide, kDrag, kOpenURL };
  Kind kind = Kind::kMinimise;
  std::string url;  // kOpenURL: a web address (IsWebURL)
};

// Reads a request; anything else, and a link that is not a web address, is refused with an
// error that says why.
Result<WindowRequest> DecodeWindowRequest(std::string_view text);

// Whether the browser may be asked to open `url`: an absolute http or https URL with a host.
// Other schemes (file:, javascript:, our own deep links, ...) would reach other programs.
bool IsWebURL(std::string_view url);

}  // namespace torvik::desktop
