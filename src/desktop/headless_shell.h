#pragma once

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

namespace torvik::desktop {

// Serves the bridge without a window: a WebSocket endpoint on a loopback address at
// /bridge?token=<token>. Tests, scripts and a browser drive the real core through it.
//
// Messages are JSON texts. A call {"id": <any>, "method": "GetConfig", "args": [...]} is
// answered by {"id": <same>, "result": <value>} or {"id": <same>, "error": "<text>"};
// calls run concurrently and answers may come in any order. Events arrive as
// {"event": "peer:joined", "data": [<values>]}. A wrong token is refused with 401. A
// client that has not completed the upgrade within kHandshakeTimeout is dropped.
//
// The shell owns every task it starts (the accept loop, each connection, each call) in one
// TaskGroup; they use the shell and the bridge freely, because Stop and the destructor wait
// until all of them have ended.
class HeadlessShell : public core::EventSink {
 public:
  static constexpr Duration kHandshakeTimeout = std::chrono::seconds(5);

  // `on_clients` is told whether at least one client is connected (a connected client
  // counts as a visible window). `bridge` and `clock` must outlive the shell.
  HeadlessShell(asio::any_io_executor executor, core::Bridge& bridge, std::string token,
                std::function<void(bool any_client)> on_clients, Clock& clock = SystemClock());
  ~HeadlessShell() override;  // Stop()

  // Starts listening; returns the bound endpoint (port 0 picks a free one).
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
  // A task of tasks_: the shell outlives it.
  Awaitable<void> AcceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
  void Attach(const std::shared_ptr<Connection>& connection);
  void Detach(const std::shared_ptr<Connection>& connection);

  asio::any_io_executor executor_;
  core::Bridge& bridge_;
  const std::string token_;
  std::function<void(bool)> on_clients_;
  Clock& clock_;

  std::mutex mu_;  // guards connections_
  std::set<std::shared_ptr<Connection>> connections_;

  // Last: its tasks use everything above.
  TaskGroup tasks_;
};

}  // namespace torvik::desktop
