#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/log.h"
#include "base/result.h"
#include "base/task_group.h"
#include "core/bridge.h"
#include "core/event_sink.h"
#include "desktop/call_dispatcher.h"
#include "desktop/window.h"
#include "ui_bundle/bundle.h"

// GTK's and WebKit's types, without their headers.
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace torvik::desktop {

// The application's window: a frameless GTK window with a web view that shows the interface
// built into the program, served from the scheme "torvik-ui" ("torvik-ui://app/"), and
// nothing else. The page reaches the core through the same dispatcher as the headless
// bridge, over WebKit's script messages instead of a WebSocket:
//
//   - Before the page's own scripts run, the window gives it `window.torvikHost` with
//     postMessage(json) for bound-method calls and minimise, toggleMaximise, hide and
//     openURL. A mouse press of the primary button inside the page's [data-drag-region]
//     (outside any [data-drag-exclude]) moves the window; a double click toggles maximise.
//   - Calls are the JSON messages of bridge_messages.h; each runs as a task of its own on the
//     app's executor, and its answer, like every event, reaches the page through
//     `window.__torvikDeliver(json)`.
//
// Threads: create, use and destroy the window on the GTK main thread, after gtk_init; only
// Emit is safe from any thread. Answers and events are posted to the GTK main loop and
// dropped once the window is gone.
class WindowShell : public Window {
 public:
  static constexpr int kWidth = 1100;
  static constexpr int kHeight = 760;
  static constexpr int kMinWidth = 860;
  static constexpr int kMinHeight = 580;
  static constexpr const char* kTitle = "torvik.lan";
  static constexpr const char* kScheme = "torvik-ui";
  static constexpr const char* kPageURL = "torvik-ui://app/";

  // `automation`: lets a WebDriver of the web view (WebKitWebDriver) drive this window; for
  // tests only. `bridge` and `page` must outlive the window.
  WindowShell(asio::any_io_executor executor, core::Bridge& bridge, const ui_bundle::Bundle& page,
              WindowHooks hooks, bool automation);
  ~WindowShell() override;  // Destroy()
  WindowShell(const WindowShell&) = delete;
  WindowShell& operator=(const WindowShell&) = delete;

  // Creates the window, shows it and starts loading the page. Fails when the window cannot
  // show the interface.
  Error Open() override;

  // Shows the window (also when it was hidden or minimised), brings it to the front and
  // marks it visible.
  void Show() override;
  // Hides the window to the tray and marks it not visible.
  void Hide();
  void Minimise();
  void ToggleMaximise();

  // Destroys the window and waits until every call of the page has ended. Answers and
  // events that come later are dropped. Idempotent.
  void Destroy() override;

  // Safe from any thread.
  void Emit(const std::string& name, const std::vector<std::string>& json_values) override;

 private:
  struct Link;
  struct Press {
    bool held = false;  // the primary button is down since the press below
    double x_root = 0;
    double y_root = 0;
    uint32_t time = 0;
  };

  // Runs `fn` with the window on the GTK main loop, unless it is gone by then.
  static void Post(const std::shared_ptr<Link>& link, std::function<void(WindowShell&)> fn);

  void HandleCall(const std::string& text);
  void HandleWindowRequest(const std::string& text);
  void Deliver(const std::string& message);
  void BeginDrag();
  void OpenURL(const std::string& url);
  void ServePage(WebKitURISchemeRequest* request);

  // The GTK and WebKit signal handlers, which use the members below.
  struct Signals;
  friend struct Signals;

  const asio::any_io_executor executor_;
  const ui_bundle::Bundle& page_;
  const WindowHooks hooks_;
  const bool automation_;
  // The window's handle for work posted to the GTK loop; cleared (on that loop) by Destroy.
  const std::shared_ptr<Link> link_;

  // GTK main thread only.
  WebKitWebContext* context_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;  // inside window_
  Press press_;
  bool loaded_ = false;  // the page finished loading since it was last (re)started

  // Its tasks (the page's calls) use everything above.
  TaskGroup calls_;
  CallDispatcher dispatcher_;  // runs the page's calls on calls_
};

}  // namespace torvik::desktop
