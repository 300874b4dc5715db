#pragma once

#include <string>
#include <string_view>

namespace torvik::desktop {

// What every window's web view gives the interface page, whatever the system's web view.

// The page may load only its own files, and talks to the core through the host's messages
// only.
inline constexpr std::string_view kHostContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'none'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// The script that runs in the page before its own scripts and gives it `window.torvikHost`:
// postMessage(json) for bound-method calls, and minimise, toggleMaximise, hide and openURL,
// which become window requests (window_requests.h); a press of the primary button inside a
// [data-drag-region] (outside any [data-drag-exclude]) asks for a drag, a double click for
// toggleMaximise.
//
// `channels` is the web view's own part: a JavaScript expression, evaluated once before the
// page's scripts, whose value has call(text) (posts a call message) and request(text) (posts
// a window request). The script keeps that value, so nothing the page does later changes
// where its messages go.
std::string HostScript(std::string_view channels);

}  // namespace torvik::desktop
