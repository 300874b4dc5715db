#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/asio.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task_group.h"

namespace torvik::net {

struct ListenerOptions {
  // Names the listener in its log line: "<name>: accept: <error>".
  std::string name = "listener";
  // The pause after a failed accept (out of descriptors and the like) before the next one,
  // so that an error that lasts does not spin a thread.
  Duration accept_backoff = std::chrono::milliseconds(100);
  // Where the next connection lives: its socket and task get a new strand of the executor
  // this returns. Called on the accept loop's strand. Empty: the listener's own executor.
  std::function<asio::any_io_executor()> next_executor;
};

// A TCP listener: binds, accepts and serves each connection by a task of a TaskGroup that
// it owns. The accept loop and every connection's task belong to the group, so that Stop
// closes the acceptor, ends context() and returns once every one of them has finished.
//
// Start, Stop and the accessors are safe from any thread; Stop blocks, so it must not be
// called from a connection's task nor from the only thread of the loop that runs them.
class Listener {
 public:
  // Called on the accept loop's strand for each accepted socket, whose executor is the
  // connection's own strand. Returns the connection's task, which the listener starts on that
  // strand, or nullopt to drop the connection (the socket closes when the handler lets it
  // go). The task should end soon after context() ends. Must not block.
  using Handler = std::function<std::optional<Awaitable<void>>(asio::ip::tcp::socket socket)>;

  // `executor` runs the accept loop (on a strand of its own) and, unless the options say
  // otherwise, the connections. context() derives from `parent`. `clock` times the back-off;
  // it and `log` must outlive the listener.
  Listener(asio::any_io_executor executor, Clock& clock, LogFunc log, ListenerOptions options = {},
           const Context& parent = Context::Background());
  ~Listener();  // Stop()
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Binds `endpoint` (with SO_REUSEADDR), listens and starts accepting into `handler`. A
  // failure leaves nothing open; its text is the system's alone ("Address already in use"),
  // for the owner to name the address as its user wrote it. Call once.
  Error Start(const asio::ip::tcp::endpoint& endpoint, Handler handler);
  // Closes the acceptor, ends context() and waits until the accept loop and every
  // connection's task have finished. Idempotent.
  void Stop();

  // The bound address (with the port the system chose when 0 was asked for); empty before
  // Start.
  asio::ip::tcp::endpoint endpoint() const { return endpoint_; }
  // Ends at Stop or when the parent ends: every connection's task should observe it.
  const Context& context() const { return tasks_.context(); }
  // The accept loop and the connections' tasks still running.
  size_t Running() const { return tasks_.Running(); }

 private:
  Awaitable<void> AcceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, Handler handler);

  Clock& clock_;
  const LogFunc log_;
  const ListenerOptions options_;
  asio::ip::tcp::endpoint endpoint_;
  TaskGroup tasks_;  // last: its Stop in the destructor runs while the rest still lives
};

}  // namespace torvik::net
