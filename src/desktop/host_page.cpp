/*
 * Builds the script injected into the window's page by splicing the given channels text between
 * two fixed JavaScript pieces, as the initializer of a constant. That text must therefore be an
 * expression for an object with call and request functions. The script defines a frozen
 * window.torvikHost that turns window operations into JSON requests. It also adds a capture-phase
 * mousedown handler that asks to drag or maximise from drag regions.
 */
#include "desktop/host_page.h"

namespace torvik::desktop {
namespace {

constexpr std::string_view kBeforeChannels = R"js((() => {
  "use strict";
  const channels = )js";

constexpr std::string_view kAfterChannels = R"js(;
  const ask = (request) => channels.request(JSON.stringify(request));
  const host = Object.freeze({
    postMessage: (json) => channels.call(String(json)),
    minimise: () => ask({ op: "minimise" }),
    toggleMaximise: () => ask({ op: "toggleMaximise" }),
    hide: () => ask({ op: "hide" }),
    openURL: (url) => ask({ op: "openURL", url: String(url) }),
  });
  Object.defineProperty(window, "torvikHost", { value: host });
  // The title bar moves the window: a press of the primary button inside a drag region and
  // outside its controls. A double click toggles maximise instead.
  window.addEventListener("mousedown", (event) => {
    const target = event.target;
    if (event.button !== 0 || !(target instanceof Element)) return;
    if (!target.closest("[data-drag-region]") || target.closest("[data-drag-exclude]")) return;
    event.preventDefault();
    ask({ op: event.detail === 2 ? "toggleMaximise" : "drag" });
  }, true);
})();)js";

}  // namespace

std::string HostScript(std::string_view channels) {
  std::string script;
  // Reserving the exact total lets the three appends share one allocation.
  script.reserve(kBeforeChannels.size() + channels.size() + kAfterChannels.size());
  script += kBeforeChannels;
  script += channels;
  script += kAfterChannels;
  return script;
}

}  // namespace torvik::desktop
