#include "tunnel/testing/relay_test_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/format.h"

namespace torvik::tunnel::testing {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

}  // namespace

// Transport-independent view of one accepted connection, so TestRelayPeer and the serving code
// need not know whether TLS is in use.
struct TestRelayPeer::Impl {
  virtual ~Impl() = default;
  // Upgrades the accepted connection; false when the client went away first.
  virtual bool Accept() = 0;
  virtual Result<RelayMessage> Read() = 0;
  virtual void Write(MessageKind kind, const void* data, size_t size) = 0;
  virtual void Close(uint16_t code, const std::string& reason) = 0;

  // A second descriptor of the accepted socket, held until the peer is destroyed: a close
  // by the handler's thread closes the stream's own descriptor, and Stop may still shut the
  // connection down from another thread through this one.
  int held_fd = -1;
  // Atomic because the connection's thread counts pings while the test thread reads them through
  // PingsReceived.
  std::atomic<int> pings{0};
  // Request target of the upgrade request, set by Accept.
  std::string target;
};

namespace {

// Next is the layer under the WebSocket stream: either a bare tcp::socket or an ssl::stream over
// one.
template <class Next>
struct PeerStream final : TestRelayPeer::Impl {
  template <class... Args>
  explicit PeerStream(Args&&... args) : ws(std::forward<Args>(args)...) {
    // Duplicates the lowest-layer descriptor right after construction, before anything can close
    // it.
    held_fd = ::dup(beast::get_lowest_layer(ws).native_handle());
  }
  ~PeerStream() override {
    if (held_fd >= 0) ::close(held_fd);
  }

  bool Accept() override {
    ErrorCode ec;
    // The TLS handshake runs only for the TLS variant, and it must finish before the HTTP request
    // can be read.
    if constexpr (!std::is_same_v<Next, tcp::socket>) {
      ws.next_layer().handshake(ssl::stream_base::server, ec);
      if (ec) return false;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // Reads the upgrade request by hand so its target can be recorded before the request is passed
    // to accept.
    http::read(ws.next_layer(), buffer, request, ec);
    if (ec) return false;
    target = std::string(request.target());
    // Registered before accept so that every ping is counted; other control frames are ignored.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings;
    });
    ws.read_message_max(kRelayReadLimit);
    ws.accept(request, ec);
    return !ec;
  }

  Result<RelayMessage> Read() override {
    beast::flat_buffer buffer;
    ErrorCode ec;
    ws.read(buffer, ec);
    // A client close and a shut-down socket both surface here as an error, and WaitClosed relies
    // on that to stop.
    if (ec) return Error::New(ec.message());
    RelayMessage message;
    message.kind = ws.got_text() ? MessageKind::kText : MessageKind::kBinary;
    const auto* bytes = static_cast<const uint8_t*>(buffer.cdata().data());
    message.payload.assign(bytes, bytes + buffer.size());
    return message;
  }

  void Write(MessageKind kind, const void* data, size_t size) override {
    ws.text(kind == MessageKind::kText);
    ErrorCode ec;
    // Write failures are not reported to the caller.
    ws.write(asio::buffer(data, size), ec);
  }

  void Close(uint16_t code, const std::string& reason) override {
    ErrorCode ec;
    ws.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
  }

  websocket::stream<Next> ws;
};

}  // namespace

Result<RelayMessage> TestRelayPeer::Read() { return impl_->Read(); }

std::string TestRelayPeer::ReadText() {
  auto message = Read();
  // A read error, a binary message and an empty text message all yield "", so callers cannot tell
  // them apart.
  if (!message || message->kind != MessageKind::kText) return "";
  return std::string(message->payload.begin(), message->payload.end());
}

// Discards every message until Read fails, which happens when the client closes or the connection
// is shut down.
void TestRelayPeer::WaitClosed() {
  while (Read()) {
  }
}

void TestRelayPeer::WriteText(const std::string& text) {
  impl_->Write(MessageKind::kText, text.data(), text.size());
}

void TestRelayPeer::WriteBinary(const std::vector<uint8_t>& bytes) {
  impl_->Write(MessageKind::kBinary, bytes.data(), bytes.size());
}

void TestRelayPeer::Close(uint16_t code, const std::string& reason) { impl_->Close(code, reason); }

int TestRelayPeer::PingsReceived() const { return impl_->pings.load(); }

std::string TestRelayPeer::Target() const { return impl_->target; }

struct TestRelay::State {
  TestRelayHandler handler;
  std::unique_ptr<ssl::context> tls;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread accept_thread;

  mutable std::mutex mu;  // guards everything below
  mutable std::condition_variable accepted;
  bool stopped = false;
  int connections = 0;
  struct Conn {
    std::unique_ptr<TestRelayPeer::Impl> peer;
    std::thread thread;
  };
  std::list<Conn> conns;

  void AcceptLoop() {
    for (;;) {
      tcp::socket socket(io);
      ErrorCode ec;
      acceptor.accept(socket, ec);
      // The lock is taken after accept returns, and stopped is checked before ec, so the error
      // caused by Stop's shutdown of the acceptor ends the loop instead of being retried.
      std::lock_guard lock(mu);
      if (stopped) return;
      if (ec) continue;
      ++connections;
      // Wakes WaitForConnections. The count rises before the upgrade, so it counts TCP
      // connections, not completed handshakes.
      accepted.notify_all();
      std::unique_ptr<TestRelayPeer::Impl> peer;
      if (tls) {
        peer = std::make_unique<PeerStream<ssl::stream<tcp::socket>>>(std::move(socket), *tls);
      } else {
        peer = std::make_unique<PeerStream<tcp::socket>>(std::move(socket));
      }
      // The raw pointer stays valid for the thread's life because conns owns the peer until Stop
      // joins that thread, and a list never moves its elements.
      auto* raw = peer.get();
      conns.push_back(Conn{std::move(peer), {}});
      // The thread is assigned while mu is still held, so Stop cannot swap the list out before the
      // thread is set.
      conns.back().thread = std::thread([this, raw] { Serve(raw); });
    }
  }

  // Runs on the connection's own thread. Whether or not the handler ran, the held descriptor is
  // shut down afterwards so the client sees the connection end.
  void Serve(TestRelayPeer::Impl* impl) {
    if (impl->Accept()) {
      TestRelayPeer peer(impl);
      handler(peer);
    }
    ::shutdown(impl->held_fd, SHUT_RDWR);
  }

  void ShutdownConnections() {
    std::lock_guard lock(mu);
    // Shutting down the held descriptors makes any Read blocked in a handler return an error. The
    // peers themselves stay alive until Stop joins their threads.
    for (auto& conn : conns) ::shutdown(conn.peer->held_fd, SHUT_RDWR);
  }
};

TestRelay::TestRelay(TestRelayHandler handler, std::optional<net::testing::TestCert> tls)
    : state_(std::make_shared<State>()), tls_(tls.has_value()) {
  state_->handler = std::move(handler);
  if (tls) {
    state_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    state_->tls->use_certificate_chain(asio::buffer(tls->cert_pem));
    state_->tls->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem);
  }
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  // Port 0 lets the system pick a free port, and this reads the one it chose.
  port_ = state_->acceptor.local_endpoint().port();
  // Captures the raw State pointer; Stop joins this thread before the destructor releases state_.
  state_->accept_thread = std::thread([state = state_.get()] { state->AcceptLoop(); });
}

TestRelay::~TestRelay() { Stop(); }

std::string TestRelay::Url(const std::string& path) const {
  return Format("%s://%s:%d%s", tls_ ? "wss" : "ws", tls_ ? "localhost" : "127.0.0.1", port_, path);
}

int TestRelay::Connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

bool TestRelay::WaitForConnections(int count, Duration limit) const {
  std::unique_lock lock(state_->mu);
  // Returns false if the limit passes while fewer than count connections have been accepted. The
  // predicate guards against spurious wakeups.
  return state_->accepted.wait_for(lock, limit, [&] { return state_->connections >= count; });
}

void TestRelay::DropConnections() { state_->ShutdownConnections(); }

void TestRelay::Stop() {
  {
    std::lock_guard lock(state_->mu);
    // Makes Stop idempotent, since the destructor calls it again after an explicit Stop.
    if (state_->stopped) return;
    state_->stopped = true;
  }
  // Wakes the blocking accept.
  ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
  // Joined before the acceptor is closed, so the accept thread never touches a closed acceptor.
  state_->accept_thread.join();
  ErrorCode ignored;
  state_->acceptor.close(ignored);
  state_->ShutdownConnections();
  // Moves the list out under the lock and joins the connection threads outside it, so mu is not
  // held while handlers finish.
  std::list<State::Conn> conns;
  {
    std::lock_guard lock(state_->mu);
    conns.swap(state_->conns);
  }
  for (auto& conn : conns) conn.thread.join();
}

// Plays the server side of the setup exchange: it reads the client's hello, answers ok for user,
// reads the join and answers ready. Each returned text is empty if its read failed or was not
// text.
SetupTexts AcceptSetup(TestRelayPeer& peer, const std::string& user) {
  SetupTexts texts;
  texts.hello = peer.ReadText();
  peer.WriteText(Format(R"({"reason":"","status":"ok","user":%q})", user));
  texts.join = peer.ReadText();
  peer.WriteText(R"({"type":"ready"})");
  return texts;
}

}  // namespace torvik::tunnel::testing
