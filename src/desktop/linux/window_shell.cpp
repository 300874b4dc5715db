/*
 * Hosts the interface page in a WebKit view inside an undecorated, transparent GTK window. Open
 * builds an ephemeral web context that serves the bundled page over the custom scheme, a content
 * manager with two script message handlers and the injected host script, and then the view and
 * window with their signals. Messages on the call handler go to the dispatcher, whose answers
 * return through Post onto the main loop and into the page through Deliver; messages on the window
 * handler drive minimise, maximise, hide, drag and opening links. A shared Link lets posted
 * closures and scheme requests that come late find that Destroy has already run.
 */
#include "desktop/linux/window_shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <boost/beast/http/field.hpp>
#include <string_view>

#include "desktop/bridge_messages.h"
#include "desktop/host_page.h"
#include "desktop/linux/desktop_names.h"
#include "desktop/linux/main_loop.h"
#include "desktop/page_responses.h"
#include "desktop/window_requests.h"

namespace torvik::desktop {
namespace {

namespace http = boost::beast::http;

// The script message handlers the page posts to: bound-method calls, and window requests.
constexpr const char* kCallHandler = "torvik";
// Both names must match the detail of the script-message-received signals connected in Open and
// the messageHandlers fields read by kWebKitChannels; if they differ, page messages are never
// heard.
constexpr const char* kWindowHandler = "torvikWindow";
// WebKit's part of the host script: the two message handlers above, taken before the page's
// own scripts run.
constexpr std::string_view kWebKitChannels = R"js((() => {
    const handlers = window.webkit.messageHandlers;
    const calls = handlers.torvik;
    const requests = handlers.torvikWindow;
    return Object.freeze({
      call: (text) => calls.postMessage(text),
      request: (text) => requests.postMessage(text),
    });
  })())js";
constexpr const char* kPageOrigin = "torvik-ui://app";
// Hands one message to the page's receiver (the body of an async function; `message` is its
// argument).
constexpr const char* kDeliverBody = "window.__torvikDeliver?.(message);";

// Yields the text only for a JavaScript string. Any other value (number, object, null) yields ""
// with is_string false, so callers can tell an empty string from a value that is not a string.
std::string JavascriptString(WebKitJavascriptResult* result, bool& is_string) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  is_string = jsc_value_is_string(value);
  if (!is_string) return "";
  gchar* text = jsc_value_to_string(value);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

}  // namespace

// Shared by the shell, every closure Post queues and the scheme handler's data. Anything that
// outlives the shell reads a null pointer here instead of a dangling one.
struct WindowShell::Link {
  WindowShell* shell;  // null once the window is gone; read and written on the GTK loop only
};

struct WindowShell::Signals {
  static void OnCallMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                            gpointer self) {
    bool is_string = false;
    std::string text = JavascriptString(result, is_string);
    auto* shell = static_cast<WindowShell*>(self);
    if (!is_string) {
      // A value that is not a string is never handed to HandleCall. The page gets an error message
      // back at once.
      shell->Deliver(ErrorMessage("null", "bad request: expected a JSON text"));
      return;
    }
    shell->HandleCall(text);
  }

  static void OnWindowMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer self) {
    bool is_string = false;
    std::string text = JavascriptString(result, is_string);
    // A value that is not a string arrives as an empty text. Window requests get no answer, so a
    // failed decode is only logged.
    static_cast<WindowShell*>(self)->HandleWindowRequest(text);
  }

  // The scheme's handler outlives the window inside the web context: it holds the link.
  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer link) {
    // The data is a heap copy of link_ made in Open and freed by its destroy notify. The Link
    // therefore stays alive for as long as WebKit keeps the handler.
    WindowShell* shell = (*static_cast<std::shared_ptr<Link>*>(link))->shell;
    if (shell == nullptr) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the window is closed");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    shell->ServePage(request);
  }

  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
    auto* shell = static_cast<WindowShell*>(self);
    // FALSE lets GTK destroy the window, which runs OnDestroy and on_closed. TRUE swallows the
    // close, so the window is only hidden.
    if (shell->hooks_.quitting && shell->hooks_.quitting()) return FALSE;  // closes for real
    shell->Hide();
    return TRUE;
  }

  static void OnDestroy(GtkWidget*, gpointer self) {
    auto* shell = static_cast<WindowShell*>(self);
    // GTK has destroyed the widgets itself, so the pointers are cleared before on_closed. Show,
    // Hide and Deliver then do nothing, and Destroy does not destroy the widgets a second time.
    shell->window_ = nullptr;
    shell->view_ = nullptr;
    if (shell->hooks_.on_closed) shell->hooks_.on_closed();
  }

  // Keeps the last press of the primary button: a drag request that follows it starts from
  // there, with the press's own time (window managers refuse a move without one).
  static gboolean OnButton(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* shell = static_cast<WindowShell*>(self);
    if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
    if (event->type == GDK_BUTTON_PRESS) {
      shell->press_ = {
          .held = true, .x_root = event->x_root, .y_root = event->y_root, .time = event->time};
    } else if (event->type == GDK_BUTTON_RELEASE) {
      shell->press_.held = false;
    }
    return FALSE;  // the page gets the event as well
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent load_event, gpointer self) {
    auto* shell = static_cast<WindowShell*>(self);
    // Cleared at each start so that a process that dies before the load finishes is not reloaded.
    if (load_event == WEBKIT_LOAD_STARTED) shell->loaded_ = false;
    if (load_event != WEBKIT_LOAD_FINISHED) return;
    shell->loaded_ = true;
    // The document is ready: the window counts as on screen.
    if (shell->hooks_.set_visible) shell->hooks_.set_visible(true);
  }

  // The window shows only its own page: any other navigation, and any new window, is refused.
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self) {
    auto* shell = static_cast<WindowShell*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(navigation);
    const std::string_view uri =
        webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Any address that begins with the page URL goes ahead with WebKit's default handling.
    // Decision types other than navigation and new-window also keep the default.
    if (uri.starts_with(WindowShell::kPageURL)) return FALSE;
    shell->hooks_.logf("window: refused to leave the interface for %q", uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                     gpointer self) {
    auto* shell = static_cast<WindowShell*>(self);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                           : "was ended";
    // Once per successful load, so that a page that cannot start does not restart forever.
    const bool reload = shell->loaded_;
    shell->hooks_.logf("window: the page's process %s%s", why, reload ? "; reloading" : "");
    // Example: a load finishes and the process crashes, so the view reloads; if it crashes again
    // before LOAD_FINISHED, loaded_ is still false and no reload follows.
    shell->loaded_ = false;
    if (reload) webkit_web_view_reload(view);
  }

  // The web view's own menu (reload, back, inspect) only in a debug build.
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer) {
#ifdef NDEBUG
    // TRUE tells WebKit the event is handled, so no menu appears.
    return TRUE;
#else
    return FALSE;
#endif
  }

  // A WebDriver session starts: it drives this window's web view.
  static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer self) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, WindowShell::kTitle);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The session drives the existing view instead of opening a new one.
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Signals::OnCreateWebView), self);
  }

  static WebKitWebView* OnCreateWebView(WebKitAutomationSession*, gpointer self) {
    return static_cast<WindowShell*>(self)->view_;
  }

  static void OnDelivered(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &error);
    // Finishing releases the async result; the delivered function's return value is never used.
    if (value) g_object_unref(value);
    if (error) g_error_free(error);  // the page was gone or reloading: the message is lost
  }
};

WindowShell::WindowShell(asio::any_io_executor executor, core::Bridge& bridge,
                         const ui_bundle::Bundle& page, WindowHooks hooks, bool automation)
    : executor_(executor),
      page_(page),
      hooks_(std::move(hooks)),
      automation_(automation),
      link_(std::make_shared<Link>(Link{this})),
      calls_(std::move(executor)),
      dispatcher_(bridge, calls_) {}

WindowShell::~WindowShell() { Destroy(); }

Error WindowShell::Open() {
  // A null link means Destroy has run, and a destroyed shell is never opened again.
  if (window_ != nullptr || link_->shell == nullptr)
    return Error::New("the window is open already");
  // This is checked before any WebKit object exists, so the failure leaves nothing to release.
  if (page_.Find("index.html") == nullptr) {
    return Error::New("this build holds no interface (index.html is missing)");
  }

  // Ephemeral: the page keeps nothing on disk; the sign-in token lives with the core.
  context_ = webkit_web_context_new_ephemeral();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // A secure context (the clipboard needs one) that loads its own modules.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  // CORS on the scheme lets the page's module scripts, fetched from the same custom scheme, load.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  // The handler gets its own copy of the shared pointer, owned by WebKit through the destroy
  // notify.
  webkit_web_context_register_uri_scheme(
      context_, kScheme, &Signals::OnSchemeRequest, new std::shared_ptr<Link>(link_),
      [](gpointer link) { delete static_cast<std::shared_ptr<Link>*>(link); });
  if (automation_) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(&Signals::OnAutomationStarted),
                     this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::torvik", G_CALLBACK(&Signals::OnCallMessage),
                   this);
  g_signal_connect(content, "script-message-received::torvikWindow",
                   G_CALLBACK(&Signals::OnWindowMessage), this);
  // Both handlers must register before the view is built. On failure, this object's signals are
  // removed from the content manager and it is freed; no view or window exists yet.
  if (!webkit_user_content_manager_register_script_message_handler(content, kCallHandler) ||
      !webkit_user_content_manager_register_script_message_handler(content, kWindowHandler)) {
    g_signal_handlers_disconnect_by_data(content, this);
    g_object_unref(content);
    return Error::New("the web view refused the interface's message handlers");
  }
  // Injected into the top frame only, so frames inside the page get no channels.
  const std::string host_script = HostScript(kWebKitChannels);
  WebKitUserScript* script =
      webkit_user_script_new(host_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  // is-controlled-by-automation can only be set at construction, which is why the view is made
  // with g_object_new.
  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  // The view was given them as construct properties, so these local references are dropped.
  g_object_unref(content);
  g_object_unref(settings);
  const GdkRGBA transparent = {0, 0, 0, 0};
  // Together with the RGBA visual and app_paintable below, this lets the transparent parts of the
  // page show what lies behind the window.
  webkit_web_view_set_background_color(view_, &transparent);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, kTitle);
  gtk_window_set_icon_name(window, kDesktopName);
  // There is no window-manager frame: the page asks for minimise, maximise, hide and drag through
  // window requests.
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_default_size(window, kWidth, kHeight);
  GdkGeometry limits = {};
  limits.min_width = kMinWidth;
  limits.min_height = kMinHeight;
  // Only the minimum size is hinted; the window may grow without limit.
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  // Transparent where the page is: an RGBA visual and no background of GTK's own.
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) {
    gtk_widget_set_visual(window_, visual);
  }
  gtk_widget_set_app_paintable(window_, TRUE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(&Signals::OnDeleteEvent), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&Signals::OnDestroy), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&Signals::OnButton), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(&Signals::OnButton), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Signals::OnLoadChanged), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Signals::OnDecidePolicy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Signals::OnWebProcessTerminated),
                   this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&Signals::OnContextMenu), this);

  // The page starts loading before the window is shown; set_visible(true) is reported only when
  // the load finishes, in OnLoadChanged.
  webkit_web_view_load_uri(view_, kPageURL);
  gtk_widget_show_all(window_);
  gtk_window_present(window);
  return Error();
}

// Unlike Open, Show reports the window as visible at once, because the page is already loaded.
void WindowShell::Show() {
  if (window_ == nullptr) return;
  gtk_widget_show(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
  if (hooks_.set_visible) hooks_.set_visible(true);
}

// Closing the window also ends here through OnDeleteEvent, unless the app is quitting.
void WindowShell::Hide() {
  if (window_ == nullptr) return;
  gtk_widget_hide(window_);
  if (hooks_.set_visible) hooks_.set_visible(false);
}

void WindowShell::Minimise() {
  if (window_ != nullptr) gtk_window_iconify(GTK_WINDOW(window_));
}

void WindowShell::ToggleMaximise() {
  if (window_ == nullptr) return;
  GtkWindow* window = GTK_WINDOW(window_);
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

// The link is cleared first so that queued closures and late scheme requests do nothing. Handlers
// are disconnected before gtk_widget_destroy, so OnDestroy and on_closed do not run for a Destroy
// the app itself asked for.
void WindowShell::Destroy() {
  // First the calls: their answers are dropped from here on, and none of them waits for this
  // thread.
  calls_.Stop();
  link_->shell = nullptr;
  if (view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    g_signal_handlers_disconnect_by_data(view_, this);
    // The view is a child of the window and goes with it, so no reference is dropped here.
    view_ = nullptr;
  }
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
    window_ = nullptr;
  }
  if (context_ != nullptr) {
    g_signal_handlers_disconnect_by_data(context_, this);
    // Only this object's reference is dropped. The scheme handler's Link copy is freed whenever
    // WebKit lets go of the context.
    g_object_unref(context_);
    context_ = nullptr;
  }
}

// The message is built on the caller's thread, delivered on a later turn of the GTK loop, and
// dropped if the window has been destroyed by then.
void WindowShell::Emit(const std::string& name, const std::vector<std::string>& json_values) {
  Post(link_,
       [message = EventMessage(name, json_values)](WindowShell& shell) { shell.Deliver(message); });
}

// Static and given the link rather than this, so a queued closure never holds the shell itself.
void WindowShell::Post(const std::shared_ptr<Link>& link, std::function<void(WindowShell&)> fn) {
  PostToMainLoop([link, fn = std::move(fn)] {
    if (link->shell != nullptr) fn(*link->shell);
  });
}

void WindowShell::HandleCall(const std::string& text) {
  // The window's calls end with it (Destroy stops calls_).
  dispatcher_.Dispatch(calls_.context(), text, [link = link_](std::string answer) {
    Post(link, [answer = std::move(answer)](WindowShell& shell) { shell.Deliver(answer); });
  });
}

void WindowShell::HandleWindowRequest(const std::string& text) {
  auto request = DecodeWindowRequest(text);
  // A request that fails to decode is only logged; the page gets no reply.
  if (!request.ok()) {
    hooks_.logf("window: %s", request.error().Text());
    return;
  }
  switch (request->kind) {
    case WindowRequest::Kind::kMinimise:
      Minimise();
      break;
    case WindowRequest::Kind::kToggleMaximise:
      ToggleMaximise();
      break;
    case WindowRequest::Kind::kHide:
      Hide();
      break;
    case WindowRequest::Kind::kDrag:
      BeginDrag();
      break;
    case WindowRequest::Kind::kOpenURL:
      OpenURL(request->url);
      break;
  }
}

void WindowShell::Deliver(const std::string& message) {
  if (view_ == nullptr) return;
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
  // Texts in a GVariant must be UTF-8; the core's JSON always is, but a broken one still
  // must not stop the window.
  g_variant_builder_add(&arguments, "{sv}", "message",
                        g_variant_new_take_string(g_utf8_make_valid(message.c_str(), -1)));
  // The message is passed as the function's argument named `message`. Through `?.`, nothing
  // happens when the page has not installed its receiver yet.
  webkit_web_view_call_async_javascript_function(view_, kDeliverBody, -1,
                                                 g_variant_builder_end(&arguments), nullptr,
                                                 nullptr, nullptr, &Signals::OnDelivered, nullptr);
}

void WindowShell::BeginDrag() {
  // Only while the press that asked for it is still held: a move that starts after the
  // release would follow the pointer until the next click.
  if (window_ == nullptr || !press_.held) return;
  // One drag per press: a second drag request before the next press is ignored.
  press_.held = false;
  // The root coordinates are cut to whole pixels; the press's own timestamp is passed through.
  gtk_window_begin_move_drag(GTK_WINDOW(window_), GDK_BUTTON_PRIMARY,
                             static_cast<gint>(press_.x_root), static_cast<gint>(press_.y_root),
                             press_.time);
}

void WindowShell::OpenURL(const std::string& url) {
  if (window_ == nullptr) return;
  GError* error = nullptr;
  // The desktop's handler for the scheme, started directly: no shell sees the address.
  if (!gtk_show_uri_on_window(GTK_WINDOW(window_), url.c_str(), GDK_CURRENT_TIME, &error)) {
    hooks_.logf("window: open %q: %s", url, error ? error->message : "failed");
    if (error) g_error_free(error);
  }
}

void WindowShell::ServePage(WebKitURISchemeRequest* request) {
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const std::string_view origin = kPageOrigin;
  HttpResponse response;
  if (uri.starts_with(origin) && (uri.size() == origin.size() || uri[origin.size()] == '/')) {
    std::string_view target = uri.substr(origin.size());
    target = target.substr(0, target.find('#'));
    HttpRequest page_request;
    // 11 means HTTP/1.1.
    page_request.version(11);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    page_request.method_string(method ? method : "GET");
    page_request.target(target.empty() ? "/" : target);
    response = PageResponse(page_, kHostContentSecurityPolicy, page_request);
  } else {
    response = PlainResponse(http::status::not_found, 11, "not found");
  }

  const std::string& body = response.body();
  // g_bytes_new copies the body, so the response may go away once this method returns.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, body.size());
  webkit_uri_scheme_response_set_status(answer, response.result_int(), nullptr);
  // WebKit gets the bare media type: "text/html; charset=utf-8" becomes "text/html". The full
  // header still goes out with the other fields in the loop below, the security policy among them.
  const std::string content_type(response[http::field::content_type]);
  webkit_uri_scheme_response_set_content_type(
      answer, content_type.substr(0, content_type.find(';')).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& field : response) {
    soup_message_headers_append(headers, std::string(field.name_string()).c_str(),
                                std::string(field.value()).c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes them
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace torvik::desktop
