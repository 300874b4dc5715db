#include "desktop/headless_shell.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/error.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "base/format.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "base/sync.h"

namespace torvik::desktop {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kMaxMessageBytes = 1 << 20;
constexpr size_t kMaxQueuedMessages = 1024;

bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The token of a request target "/bridge?token=...", or nullopt for another path.
std::optional<std::string> BridgeToken(std::string_view target) {
  auto url = boost::urls::parse_origin_form(target);
  if (!url || url->path() != "/bridge") return std::nullopt;
  auto params = url->params();
  auto it = params.find("token");
  return it == params.end() ? std::string() : std::string((*it).value);
}

std::string ErrorReply(std::string_view id_json, const std::string& text) {
  JsonWriter w;
  w.BeginObject();
  w.Key("id");
  w.Raw(id_json);
  w.Key("error");
  w.String(text);
  w.EndObject();
  return w.Take();
}

std::string ResultReply(std::string_view id_json, std::string_view result_json) {
  JsonWriter w;
  w.BeginObject();
  w.Key("id");
  w.Raw(id_json);
  w.Key("result");
  w.Raw(result_json);
  w.EndObject();
  return w.Take();
}

}  // namespace

// One client: a reader that starts a task per call and one writer that sends answers and
// events in order. Both run on the socket's strand. Every task that uses a connection is a
// task of the shell's group, so the shell (and its bridge) outlive them all.
class HeadlessShell::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, HeadlessShell& shell)
      : shell_(shell), ws_(std::move(socket)), outbox_(kMaxQueuedMessages) {
    std::tie(ctx_, cancel_) = Context::WithCancel(shell.tasks_.context());
  }

  // Queues a message for the writer; a client that stops reading loses messages instead of
  // holding up the core.
  void Send(std::string message) { outbox_.TryPush(std::move(message)); }

  asio::any_io_executor executor() { return ws_.get_executor(); }

  // Serves the client until it leaves or the shell stops; runs on the socket's strand.
  static Awaitable<void> Run(std::shared_ptr<Connection> self) { co_await self->Serve(); }

 private:
  Awaitable<void> Serve() {
    auto self = shared_from_this();
    // Closing the socket ends whatever read or write is pending.
    auto closer = ctx_.OnDone([self] {
      asio::post(self->ws_.get_executor(), [self] {
        boost::system::error_code ignored;
        beast::get_lowest_layer(self->ws_).close(ignored);
        self->outbox_.Close();
      });
    });
    // A client that sends nothing, or only part of its request, is dropped after a while
    // instead of holding a socket and a task for as long as it likes.
    auto [setup, end_setup] = Context::WithTimeout(ctx_, shell_.clock_, kHandshakeTimeout);
    auto drop_when_late = setup.OnDone([cancel = cancel_] { cancel(); });
    const bool upgraded = co_await Handshake(shell_.token_);
    drop_when_late.Reset();
    end_setup();
    if (upgraded) {
      shell_.Attach(self);
      if (shell_.tasks_.SpawnOn(ws_.get_executor(), WriteLoop(self))) co_await ReadLoop();
      shell_.Detach(self);
    }
    cancel_();
  }

  // Reads the upgrade request; refuses a wrong path or token with a plain HTTP answer.
  Awaitable<bool> Handshake(std::string token) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_error, n] =
        co_await http::async_read(beast::get_lowest_layer(ws_), buffer, request, kUseTuple);
    if (read_error) co_return false;

    const unsigned version = request.version();
    auto given = BridgeToken(request.target());
    if (!given)
      co_return co_await Refuse(http::status::not_found, version, "not found: use /bridge");
    if (!SameSecret(*given, token)) {
      co_return co_await Refuse(http::status::unauthorized, version,
                                "invalid or missing bridge token");
    }
    if (!websocket::is_upgrade(request)) {
      co_return co_await Refuse(http::status::bad_request, version, "expected a WebSocket upgrade");
    }
    ws_.read_message_max(kMaxMessageBytes);
    auto [accept_error] = co_await ws_.async_accept(request, kUseTuple);
    co_return !accept_error;
  }

  // Answers a refused upgrade with a plain HTTP response; always false.
  Awaitable<bool> Refuse(http::status status, unsigned version, std::string body) {
    http::response<http::string_body> response{status, version};
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::move(body);
    response.prepare_payload();
    co_await http::async_write(beast::get_lowest_layer(ws_), response, kUseTuple);
    co_return false;
  }

  Awaitable<void> ReadLoop() {
    beast::flat_buffer buffer;
    for (;;) {
      auto [error, n] = co_await ws_.async_read(buffer, kUseTuple);
      if (error) co_return;
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      HandleCall(text);
    }
  }

  void HandleCall(const std::string& text) {
    boost::system::error_code parse_error;
    boost::json::value message = ParseJsonLimited(text, parse_error);
    if (parse_error == boost::json::error::too_deep) {
      Send(ErrorReply("null",
                      Format("bad request: JSON nested deeper than %d levels", kMaxJsonDepth)));
      return;
    }
    if (parse_error || !message.is_object()) {
      Send(ErrorReply("null", "bad request: expected a JSON object"));
      return;
    }
    const auto& object = message.get_object();
    const auto* id = object.if_contains("id");
    std::string id_json = id ? boost::json::serialize(*id) : "null";
    const auto* method = object.if_contains("method");
    if (method == nullptr || !method->is_string()) {
      Send(ErrorReply(id_json, "bad request: \"method\" must be a string"));
      return;
    }
    boost::json::array args;
    if (const auto* given = object.if_contains("args"); given != nullptr && !given->is_null()) {
      if (!given->is_array()) {
        Send(ErrorReply(id_json, "bad request: \"args\" must be an array"));
        return;
      }
      args = given->get_array();
    }
    // Each call is a task of its own, so a slow call never holds up the others.
    shell_.tasks_.Spawn(Answer(shared_from_this(), &shell_.bridge_, ctx_, std::move(id_json),
                               std::string(method->get_string()), std::move(args)));
  }

  static Awaitable<void> Answer(std::shared_ptr<Connection> self, core::Bridge* bridge, Context ctx,
                                std::string id_json, std::string method, boost::json::array args) {
    auto result = co_await bridge->Call(ctx, std::move(method), std::move(args));
    self->Send(result.ok() ? ResultReply(id_json, *result)
                           : ErrorReply(id_json, result.error().Text()));
  }

  static Awaitable<void> WriteLoop(std::shared_ptr<Connection> self) {
    for (;;) {
      auto message = co_await self->outbox_.Pop(self->ctx_);
      if (!message.ok()) co_return;
      self->ws_.text(true);
      auto [error, n] = co_await self->ws_.async_write(asio::buffer(*message), kUseTuple);
      if (error) {
        self->cancel_();
        co_return;
      }
    }
  }

  HeadlessShell& shell_;  // outlives the connection's tasks
  websocket::stream<tcp::socket> ws_;
  Queue<std::string> outbox_;
  Context ctx_;
  CancelFunc cancel_;
};

HeadlessShell::HeadlessShell(asio::any_io_executor executor, core::Bridge& bridge,
                             std::string token, std::function<void(bool)> on_clients, Clock& clock)
    : executor_(executor),
      bridge_(bridge),
      token_(std::move(token)),
      on_clients_(std::move(on_clients)),
      clock_(clock),
      tasks_(std::move(executor)) {}

HeadlessShell::~HeadlessShell() { Stop(); }

Result<tcp::endpoint> HeadlessShell::Listen(const asio::ip::address& address, uint16_t port) {
  auto acceptor = std::make_shared<tcp::acceptor>(asio::make_strand(executor_));
  boost::system::error_code error;
  tcp::endpoint endpoint(address, port);
  acceptor->open(endpoint.protocol(), error);
  if (!error) acceptor->set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor->bind(endpoint, error);
  if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
  if (error) return Errorf("listen on %s:%d: %s", address.to_string(), port, error.message());
  auto bound = acceptor->local_endpoint();
  auto strand = acceptor->get_executor();
  if (!tasks_.SpawnOn(strand, AcceptLoop(std::move(acceptor)))) {
    return Errorf("listen on %s:%d: the shell has stopped", address.to_string(), port);
  }
  return bound;
}

Awaitable<void> HeadlessShell::AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor) {
  const Context& ctx = tasks_.context();
  // Stop ends the context, which closes the acceptor on its strand and so ends the accept.
  auto close_on_stop = ctx.OnDone([acceptor] {
    asio::post(acceptor->get_executor(), [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  });
  while (!ctx.Done()) {
    auto [error, socket] = co_await acceptor->async_accept(asio::make_strand(executor_), kUseTuple);
    if (ctx.Done()) break;
    if (error) {
      // Out of descriptors and the like: wait a little instead of spinning.
      if (co_await Sleep(ctx, &clock_, std::chrono::milliseconds(100))) break;
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), *this);
    auto strand = connection->executor();
    tasks_.SpawnOn(strand, Connection::Run(std::move(connection)));
  }
  close_on_stop.Reset();
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

void HeadlessShell::Attach(const std::shared_ptr<Connection>& connection) {
  bool first;
  {
    std::lock_guard lock(mu_);
    connections_.insert(connection);
    first = connections_.size() == 1;
  }
  if (first && on_clients_) on_clients_(true);
}

void HeadlessShell::Detach(const std::shared_ptr<Connection>& connection) {
  bool last;
  {
    std::lock_guard lock(mu_);
    last = connections_.erase(connection) == 1 && connections_.empty();
  }
  if (last && on_clients_) on_clients_(false);
}

void HeadlessShell::Stop() { tasks_.Stop(); }

void HeadlessShell::Emit(const std::string& name, const std::vector<std::string>& json_values) {
  JsonWriter w;
  w.BeginObject();
  w.Key("event");
  w.String(name);
  w.Key("data");
  w.BeginArray();
  for (const auto& value : json_values) w.Raw(value);
  w.EndArray();
  w.EndObject();
  std::string message = w.Take();
  std::lock_guard lock(mu_);
  for (const auto& connection : connections_) connection->Send(message);
}

std::string HeadlessShell::NewToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no randomness: nothing is safe
  std::string token;
  for (unsigned char b : bytes) token += Format("%02x", b);
  return token;
}

}  // namespace torvik::desktop
