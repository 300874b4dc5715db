#include "desktop/headless_shell.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/range/iterator_range.hpp>
#include <boost/url/parse.hpp>

#include "base/format.h"
#include "base/sync.h"
#include "desktop/bridge_messages.h"
#include "desktop/page_responses.h"

namespace torvik::desktop {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kMaxQueuedMessages = 1024;

bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Whether a request target names the bridge ("/bridge", with or without a query).
bool IsBridgeTarget(std::string_view target) {
  auto url = boost::urls::parse_origin_form(target);
  return url && url->path() == "/bridge";
}

// The token a client offers among its subprotocols ("torvik-bridge, <token>", in one header
// or several), or nullopt when it offers ours and exactly one other.
std::optional<std::string> SubprotocolToken(const http::request<http::string_body>& request) {
  std::vector<std::string_view> offered;
  for (const auto& field :
       boost::make_iterator_range(request.equal_range(http::field::sec_websocket_protocol))) {
    std::string_view list = field.value();
    while (!list.empty()) {
      const size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) offered.push_back(item);
    }
  }
  auto ours = std::find(offered.begin(), offered.end(), HeadlessShell::kSubprotocol);
  if (ours == offered.end() || offered.size() != 2) return std::nullopt;
  offered.erase(ours);
  return std::string(offered.front());
}

}  // namespace

// One client: a reader that starts a task per call and one writer that sends answers and
// events in order. Both run on the socket's strand. The reader is the listener's task, the
// writer and the calls are tasks of the shell's group: the shell's Stop waits for both, so
// the shell (and its bridge) outlive them all.
class HeadlessShell::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, HeadlessShell& shell, std::shared_ptr<const LoopbackSite> site)
      : shell_(shell), site_(std::move(site)), ws_(std::move(socket)), outbox_(kMaxQueuedMessages) {
    std::tie(ctx_, cancel_) = Context::WithCancel(shell.listener_.context());
  }

  // Queues a message for the writer; a client that stops reading loses messages instead of
  // holding up the core.
  void Send(std::string message) { outbox_.TryPush(std::move(message)); }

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
    // A client that sends nothing, or only part of a request, is dropped after a while
    // instead of holding a socket and a task for as long as it likes. Each request of a
    // kept-alive page connection gets the same time.
    Next next = Next::kServed;
    while (next == Next::kServed) {
      auto [setup, end_setup] = Context::WithTimeout(ctx_, shell_.clock_, kHandshakeTimeout);
      auto drop_when_late = setup.OnDone([cancel = cancel_] { cancel(); });
      next = co_await AnswerRequest();
      drop_when_late.Reset();
      end_setup();
    }
    if (next == Next::kUpgraded) {
      shell_.Attach(self);
      if (shell_.tasks_.SpawnOn(ws_.get_executor(), WriteLoop(self))) co_await ReadLoop();
      shell_.Detach(self);
    }
    cancel_();
  }

  enum class Next { kServed, kUpgraded, kEnd };

  // Reads one request and answers it: a file of the page (the connection may go on), or the
  // bridge's upgrade.
  Awaitable<Next> AnswerRequest() {
    http::request<http::string_body> request;
    auto [read_error, n] = co_await http::async_read(beast::get_lowest_layer(ws_), request_buffer_,
                                                     request, kUseTuple);
    if (read_error) co_return Next::kEnd;

    if (!site_->IsOwnHost(request[http::field::host])) {
      co_await Refuse(http::status::misdirected_request, request.version(),
                      "misdirected request: use " + site_->page_url());
      co_return Next::kEnd;
    }
    if (IsBridgeTarget(request.target())) {
      const bool upgraded = co_await Upgrade(std::move(request));
      co_return upgraded ? Next::kUpgraded : Next::kEnd;
    }
    HttpResponse response = PageResponse(shell_.page_, *site_, request);
    const bool keep_alive = response.keep_alive();
    auto [write_error, written] =
        co_await http::async_write(beast::get_lowest_layer(ws_), response, kUseTuple);
    co_return !write_error && keep_alive ? Next::kServed : Next::kEnd;
  }

  // Checks the bridge's upgrade request and accepts it; refuses a foreign page, a wrong
  // token or a plain request with an HTTP answer.
  Awaitable<bool> Upgrade(http::request<http::string_body> request) {
    const unsigned version = request.version();
    if (request.count(http::field::origin) != 0 &&
        !site_->IsOwnOrigin(request[http::field::origin])) {
      co_return co_await Refuse(http::status::forbidden, version,
                                "forbidden: the bridge serves only its own page");
    }
    auto given = SubprotocolToken(request);
    if (!given || !SameSecret(*given, shell_.token_)) {
      co_return co_await Refuse(http::status::unauthorized, version,
                                "invalid or missing bridge token");
    }
    if (!websocket::is_upgrade(request)) {
      co_return co_await Refuse(http::status::bad_request, version, "expected a WebSocket upgrade");
    }
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(http::field::sec_websocket_protocol, HeadlessShell::kSubprotocol);
    }));
    ws_.read_message_max(CallDispatcher::kMaxMessageBytes);
    auto [accept_error] = co_await ws_.async_accept(request, kUseTuple);
    co_return !accept_error;
  }

  // Answers a refused request with a plain HTTP response; always false.
  Awaitable<bool> Refuse(http::status status, unsigned version, std::string body) {
    HttpResponse response = PlainResponse(status, version, std::move(body));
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
    shell_.dispatcher_.Dispatch(ctx_, text, [self = shared_from_this()](std::string answer) {
      self->Send(std::move(answer));
    });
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
  const std::shared_ptr<const LoopbackSite> site_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer request_buffer_;  // before the upgrade; may hold a pipelined request
  Queue<std::string> outbox_;
  Context ctx_;
  CancelFunc cancel_;
};

HeadlessShell::HeadlessShell(asio::any_io_executor executor, core::Bridge& bridge,
                             const ui_bundle::Bundle& page, std::string token,
                             std::function<void(bool)> on_clients, Clock& clock)
    : page_(page),
      token_(std::move(token)),
      on_clients_(std::move(on_clients)),
      clock_(clock),
      tasks_(executor),
      dispatcher_(bridge, tasks_),
      listener_(std::move(executor), clock, LogFunc(), net::ListenerOptions{.name = "bridge"},
                tasks_.context()) {}

HeadlessShell::~HeadlessShell() { Stop(); }

Result<tcp::endpoint> HeadlessShell::Listen(const asio::ip::address& address, uint16_t port) {
  if (listening_.exchange(true)) {
    return Errorf("listen on %s:%d: the shell listens already", address.to_string(), port);
  }
  // The site follows from the bound address, which only the listener knows; each accepted
  // socket's own address is that one (the listener binds one loopback address, never "any").
  // The handler runs on the accept loop's strand alone, so the cache needs no lock.
  auto handler = [this, site = std::shared_ptr<const LoopbackSite>()](
                     tcp::socket socket) mutable -> std::optional<Awaitable<void>> {
    if (!site) {
      boost::system::error_code error;
      auto bound = socket.local_endpoint(error);
      if (error) return std::nullopt;  // gone already: drop it
      site = std::make_shared<const LoopbackSite>(bound);
    }
    auto connection = std::make_shared<Connection>(std::move(socket), *this, site);
    return Connection::Run(std::move(connection));
  };
  Error err = listener_.Start(tcp::endpoint(address, port), std::move(handler));
  if (err) return Errorf("listen on %s:%d: %s", address.to_string(), port, err.Text());
  return listener_.endpoint();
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

void HeadlessShell::Stop() {
  // No new clients, and those connected are dropped at once; then the calls still running
  // (and the writers) are waited for.
  listener_.Stop();
  tasks_.Stop();
}

void HeadlessShell::Emit(const std::string& name, const std::vector<std::string>& json_values) {
  std::string message = EventMessage(name, json_values);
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
