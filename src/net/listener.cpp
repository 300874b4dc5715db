/*
 * Runs a TCP accept loop and one task per accepted connection, all owned by one TaskGroup. Start
 * opens the acceptor on a strand of its own, binds, listens, records the bound endpoint and spawns
 * AcceptLoop into the group. The loop gives each accepted socket its own new strand and passes it
 * to the handler, then spawns any task the handler returns on that strand. When the group's
 * context ends, the acceptor is closed on its strand, which ends the loop, and Stop waits for the
 * group.
 */
#include "net/listener.h"

#include <boost/asio/as_tuple.hpp>

#include "base/sync.h"

namespace torvik::net {

namespace ip = asio::ip;

Listener::Listener(asio::any_io_executor executor, Clock& clock, LogFunc log,
                   ListenerOptions options, const Context& parent)
    : clock_(clock),
      log_(std::move(log)),
      options_(std::move(options)),
      tasks_(std::move(executor), parent) {}

Listener::~Listener() { Stop(); }

Error Listener::Start(const ip::tcp::endpoint& endpoint, Handler handler) {
  // The acceptor's strand serialises the accepts with the close posted when the context ends.
  asio::any_io_executor strand = asio::make_strand(tasks_.executor());
  auto acceptor = std::make_shared<ip::tcp::acceptor>(strand);
  boost::system::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  ip::tcp::endpoint bound;
  if (!ec) bound = acceptor->local_endpoint(ec);
  // Any failed step closes the acceptor, so nothing stays open, and returns the system's message
  // alone.
  if (ec) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
    return Error::New(ec.message());
  }
  endpoint_ = bound;
  // SpawnOn returning false means the group is already stopped.
  if (!tasks_.SpawnOn(strand, AcceptLoop(std::move(acceptor), std::move(handler)))) {
    return Error::New("the listener is stopped");
  }
  return Error();
}

void Listener::Stop() { tasks_.Stop(); }

Awaitable<void> Listener::AcceptLoop(std::shared_ptr<ip::tcp::acceptor> acceptor, Handler handler) {
  const Context& ctx = tasks_.context();
  // The end of the context closes the acceptor on its strand, which ends a pending accept.
  auto executor = acceptor->get_executor();
  // A weak pointer keeps the stop callback from holding the acceptor alive after the loop has
  // ended.
  std::weak_ptr<ip::tcp::acceptor> weak = acceptor;
  auto close_on_stop = ctx.OnDone([executor, weak] {
    asio::post(executor, [weak] {
      boost::system::error_code ignored;
      if (auto acceptor = weak.lock()) acceptor->close(ignored);
    });
  });
  while (!ctx.Done()) {
    // Each connection gets a new strand, taken from next_executor when it is set, otherwise from
    // the group's executor.
    asio::any_io_executor strand =
        asio::make_strand(options_.next_executor ? options_.next_executor() : tasks_.executor());
    auto [ec, socket] =
        co_await acceptor->async_accept(strand, asio::as_tuple(asio::use_awaitable));
    // An accept that completes after the context ends, such as one aborted by the close, ends the
    // loop without a log line.
    if (ctx.Done()) break;
    if (ec) {
      log_("%s: accept: %s", options_.name, ec.message());
      // Waiting the back-off on the clock keeps a lasting error such as EMFILE from spinning; a
      // true result from Sleep ends the loop.
      if (co_await Sleep(ctx, &clock_, options_.accept_backoff)) break;
      continue;
    }
    // On nullopt the socket is destroyed here, which closes the connection.
    if (auto task = handler(std::move(socket))) tasks_.SpawnOn(strand, std::move(*task));
  }
  // The stop registration is dropped before the acceptor is closed directly.
  close_on_stop.Reset();
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

}  // namespace torvik::net
