/*
 * Parses and formats listen addresses and runs the relay. The constructor fills `env_`, the
 * environment every connection shares, from the options. Start checks the options, loads TLS and
 * brings up the IO threads, the flood turn gate and the listener. Each accepted socket goes
 * through Accept: it is tuned, charged to a set-up slot and handed to a Connection task. Stop
 * cancels the shared context first, then removes the listener before the threads.
 */
#include "server.h"

#include <charconv>
#include <thread>

#include "base/format.h"
#include "net/socket_tuning.h"
#include "net/tls_context.h"

namespace torvik::relay {

namespace ip = asio::ip;

Result<ip::tcp::endpoint> ParseListenAddress(std::string_view text) {
  // Splitting at the last colon lets a bracketed IPv6 host keep its own colons: "[::1]:443" gives
  // host "::1" and port 443, while "::1:443" is refused because its unbracketed host still holds a
  // colon.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Errorf("listen address %q: no port", text);
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Errorf("listen address %q: IPv6 hosts go in brackets", text);
  }
  // Only "localhost" is mapped; any other name fails in make_address below, as "example.com:80"
  // does.
  if (host == "localhost") host = "127.0.0.1";
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars into uint16_t refuses "65536" as out of range, and the end check refuses trailing
  // text such as "8x".
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) {
    return Errorf("listen address %q: invalid port", text);
  }
  boost::system::error_code address_error;
  auto address = ip::make_address(std::string(host), address_error);
  if (address_error) return Errorf("listen address %q: invalid host", text);
  return ip::tcp::endpoint(address, port);
}

bool IsLoopback(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

std::string FormatEndpoint(const ip::tcp::endpoint& endpoint) {
  // Brackets keep the output in the HOST:PORT form that ParseListenAddress reads back.
  if (endpoint.address().is_v6()) {
    return Format("[%s]:%d", endpoint.address().to_string(), endpoint.port());
  }
  return Format("%s:%d", endpoint.address().to_string(), endpoint.port());
}

RelayServer::RelayServer(RelayServerOptions options, Clock& clock, LogFunc log)
    : RelayServer(std::move(options), clock, std::move(log),
                  Context::WithCancel(Context::Background())) {}

// The context and its cancel function arrive as one pair so both members come from a single
// WithCancel call.
RelayServer::RelayServer(RelayServerOptions options, Clock& clock, LogFunc log,
                         std::pair<Context, CancelFunc> scope)
    : options_(std::move(options)),
      clock_(clock),
      log_(std::move(log)),
      pending_setups_(options_.max_setups_per_address, options_.max_setups),
      replacements_(clock_),
      ctx_(std::move(scope.first)),
      cancel_(std::move(scope.second)) {
  // Several fields point at members of this server, so connections reach the registry, clock and
  // set-up counts through `env_`.
  env_.secret = options_.secret;
  env_.clock = &clock_;
  env_.log = log_;
  env_.registry = &registry_;
  env_.send_limits = options_.send_limits;
  env_.setup_timeout = options_.setup_timeout;
  env_.admission = options_.admission;
  env_.replacements = &replacements_;
  env_.trusted_proxies = options_.trusted_proxies;
  env_.pending_setups = &pending_setups_;
}

RelayServer::~RelayServer() { Stop(); }

Error RelayServer::Start() {
  if (options_.secret.empty()) return Error::New("relay: no token secret");
  // A cap of 0 would close every connection as soon as it is accepted.
  if (options_.max_setups_per_address == 0) {
    return Error::New("relay: max_setups_per_address must be at least 1");
  }
  if (options_.max_setups == 0) return Error::New("relay: max_setups must be at least 1");
  auto endpoint = ParseListenAddress(options_.listen);
  if (!endpoint) return endpoint.error();

  // Setting either file turns TLS on; a cert without a key is left to TlsServerContext to refuse.
  if (!options_.tls_cert_file.empty() || !options_.tls_key_file.empty()) {
    auto tls = net::TlsServerContext(options_.tls_cert_file, options_.tls_key_file);
    if (!tls) return Error::Wrap("relay", tls.error());
    tls_ = *tls;
  }

  int threads = options_.threads;
  // hardware_concurrency may report 0, hence at least one thread.
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  io_.emplace(threads);
  // One waiting flood turn per thread keeps every thread busy while floods last, and puts
  // no more than that in front of anyone else.
  turns_.emplace(threads);
  env_.turns = &*turns_;
  listener_.emplace(io_->executor(), clock_, log_, net::ListenerOptions{.name = "relay"}, ctx_);
  if (auto err = listener_->Start(
          *endpoint, [this](ip::tcp::socket socket) { return Accept(std::move(socket)); })) {
    // The listener goes before the threads, so a failed Start leaves nothing running.
    listener_.reset();
    io_.reset();
    return Errorf("relay: listen on %s: %s", options_.listen, err.Text());
  }
  endpoint_ = listener_->endpoint();
  log_("relay: listening on %s (%s)", FormatEndpoint(endpoint_), tls_ ? "wss" : "ws");
  return Error();
}

void RelayServer::Stop() {
  // Cancelling first ends every connection's context before the listener stops and the threads are
  // joined; a second call finds `listener_` and `io_` empty.
  cancel_();
  if (listener_) listener_->Stop();
  listener_.reset();
  io_.reset();
}

bool RelayServer::IsTrustedProxy(const ip::address& address) const {
  for (const auto& range : options_.trusted_proxies) {
    if (range.Contains(address)) return true;
  }
  return false;
}

std::optional<Awaitable<void>> RelayServer::Accept(ip::tcp::socket socket) {
  boost::system::error_code peer_error;
  net::TuneTunnelSocket(socket);
  if (options_.socket_send_buffer > 0) {
    socket.set_option(asio::socket_base::send_buffer_size(options_.socket_send_buffer), peer_error);
  }
  // This call overwrites any error from set_option above, so only a failed remote_endpoint decides
  // the peer text below.
  auto peer = socket.remote_endpoint(peer_error);
  std::string peer_text = peer_error ? "unknown peer" : FormatEndpoint(peer);
  // AddressKey counts an IPv6 client by its /64; without a peer every such connection shares the
  // key "unknown peer".
  std::string source = peer_error ? peer_text : net::AddressKey(peer.address());
  // A proxy carries many clients: its connections count against the client its requests
  // name, once read, and until then against the total alone.
  std::optional<ip::address> proxy;
  if (!peer_error && IsTrustedProxy(peer.address())) proxy = peer.address();
  auto setup_slot =
      proxy ? pending_setups_.TryAcquireUnattributed() : pending_setups_.TryAcquire(source);
  if (!setup_slot) {
    // Refusals are logged at most once a minute per source, not once per closed socket.
    if (pending_setups_.ShouldLogRefusal(source, clock_.Now())) {
      log_("relay: closing connections from %s: too many in set-up (logged once a minute)", source);
    }
    socket.close(peer_error);
    return std::nullopt;
  }
  auto conn = std::make_shared<Connection>(
      env_, MakeWsStream(std::move(socket), tls_, options_.stream, clock_), peer_text, proxy, ctx_);
  // The connection keeps the slot for its set-up, so the place is freed once set-up ends.
  conn->HoldSetUpSlot(std::move(setup_slot));
  return Connection::Run(conn);
}

}  // namespace torvik::relay
