#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/asio.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "base/task_group.h"
#include "core/bridge.h"
#include "core/event_sink.h"
#include "desktop/call_dispatcher.h"
#include "desktop/loopback_site.h"
#include "net/listener.h"
#include "ui_bundle/bundle.h"

namespace torvik::desktop {

// Serves the interface without a window, on a loopback address: the page built into the
// program (GET / and its files) and the bridge, a WebSocket endpoint at /bridge. A browser,
// tests and scripts drive the real core through it.
//
// Only requests whose Host names the listener itself (127.0.0.1:PORT or localhost:PORT) are
// answered; others get 421, so that a site that rebinds its own name to 127.0.0.1 reaches
// nothing. The bridge takes its token as a WebSocket subprotocol, never in the request line:
// "Sec-WebSocket-Protocol: torvik-bridge, <token>", answered with "torvik-bridge". A wrong
// or missing token is refused with 401; an Origin header other than the served page's own
// with 403.
//
// Messages are JSON texts. A call {"id": <any>, "method": "GetConfig", "args": [...]} is
// answered by {"id": <same>, "result": <value>} or {"id": <same>, "error": "<text>"};
// calls run concurrently and answers may come in any order. Events arrive as
// {"event": "peer:joined", "data": [<values>]}. Each call runs under its connection's
// context: a client that leaves cancels its calls in flight. A client that has not sent a whole
// request within kHandshakeTimeout (of connecting, or of its previous answer) is dropped.
//
// The shell owns every task it starts: the accept loop and each connection in its listener,
// each call and each connection's writer in its TaskGroup. They use the shell and the bridge
// freely, because Stop and the destructor wait until all of them have ended.
class HeadlessShell : public core::EventSink {
 public:
  static constexpr Duration kHandshakeTimeout = std::chrono::seconds(5);

  // The subprotocol a bridge client names first, and the one the shell answers with.
  static constexpr std::string_view kSubprotocol = "torvik-bridge";

  // `on_clients` is told whether at least one bridge client is connected (a connected client
  // counts as a visible window). `bridge`, `page` and `clock` must outlive the shell.
  HeadlessShell(asio::any_io_executor executor, core::Bridge& bridge, const ui_bundle::Bundle& page,
                std::string token, std::function<void(bool any_client)> on_clients,
                Clock& clock = SystemClock());
  ~HeadlessShell() override;  // Stop()

  // Starts listening; returns the bound endpoint (port 0 picks a free one). Call once.
  Result<asio::ip::tcp::endpoint> Listen(const asio::ip::address& address, uint16_t port);
  // Stops listening, drops every client and waits until every task of the shell (accept
  // loop, connections, calls in progress) has ended. Blocks: call it from outside the
  // shell's loop, never from a bound method. Idempotent.
  void Stop();

  void Emit(const std::string& name, const std::vector<std::string>& json_values) override;

  const std::string& Token() const { return token_; }

  // A random token for one run: 32 bytes from the system's generator, in hexadecimal.
  static std::string NewToken();

 private:
  class Connection;
  void Attach(const std::shared_ptr<Connection>& connection);
  void Detach(const std::shared_ptr<Connection>& connection);

  const ui_bundle::Bundle& page_;
  const std::string token_;
  std::function<void(bool)> on_clients_;
  Clock& clock_;

  std::mutex mu_;  // guards connections_
  std::set<std::shared_ptr<Connection>> connections_;

  std::atomic<bool> listening_ = false;

  // Their tasks use everything above.
  TaskGroup tasks_;            // the calls and the connections' writers
  CallDispatcher dispatcher_;  // runs the calls on tasks_
  net::Listener listener_;     // the accept loop and the connections' readers; ends with tasks_
};

}  // namespace torvik::desktop
