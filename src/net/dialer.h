#pragma once

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "net/proxy.h"

namespace torvik::net {

// "host:port", with brackets around an IPv6 address.
std::string HostPort(std::string_view host, uint16_t port);

// What lets the owner of a connection attempt cut it short. The owner calls Fire on the
// attempt's strand and closes the attempt's socket itself; every step of the Dialer checks
// fired() after each wait and then ends with Canceled().
class DialAbort {
 public:
  bool fired() const { return fired_; }
  // Cancels a name lookup in progress. Idempotent.
  void Fire();

 private:
  friend class Dialer;
  bool fired_ = false;
  boost::asio::ip::tcp::resolver* resolver_ = nullptr;  // the lookup in progress, if any
};

// Where a connection goes.
struct DialRoute {
  std::string host;  // name or address, without brackets
  uint16_t port = 0;
  // Reached through this HTTP proxy when set: the TCP connection goes to the proxy, and
  // with `tunnel` the proxy is asked for a tunnel to host:port (CONNECT). Without `tunnel`
  // the caller speaks plain HTTP to the proxy itself.
  std::optional<ProxyEndpoint> proxy;
  bool tunnel = true;
};

// Opens the connections of the HTTP client and of the relay client: TCP, an HTTP proxy's
// CONNECT tunnel, and TLS with the peer's certificate verified against TlsClientContext's
// roots, its host name or IP address checked and SNI sent. The steps are separate because
// the two clients put different TLS streams over the socket; the error texts are common:
//   dial tcp: lookup <host>: <reason>        name resolution failed
//   dial tcp <host>:<port>: <reason>         connecting failed ("Connection refused")
//   proxy CONNECT <host>:<port>: <reason>,  proxy CONNECT <host>:<port>: status <n>,
//   proxy CONNECT <host>:<port>: unexpected data after the reply
//   tls: no certificate in the extra CA PEM
//   tls handshake: certificate verify failed: <reason>   ("hostname mismatch", ...)
//   tls handshake: <reason>
//   Canceled() once the DialAbort has fired.
// The pointers given to a step must stay valid until it completes; the socket and the
// stream belong to the caller, who closes them on failure.
class Dialer {
 public:
  // `extra_ca_pem`: certificates trusted besides the system's store (for tests).
  explicit Dialer(std::string extra_ca_pem = "") : extra_ca_pem_(std::move(extra_ca_pem)) {}

  // The TLS context of this dialer's trust; made on first use for the whole process.
  Result<std::shared_ptr<boost::asio::ssl::context>> TlsContext() const;

  // Connects `socket` (not open yet; its executor is the attempt's strand) along `route`,
  // with Nagle's algorithm off.
  Awaitable<Error> Connect(boost::asio::ip::tcp::socket* socket, DialRoute route,
                           DialAbort* abort) const;

  // The client's TLS handshake over `stream` (asio's ssl::stream or TlsStream, freshly
  // made over a connected socket) with `host` verified and sent as SNI.
  template <class Stream>
  static Awaitable<Error> Handshake(Stream* stream, std::string host, DialAbort* abort) {
    ExpectPeer(stream->native_handle(), host);
    auto [ec] = co_await stream->async_handshake(boost::asio::ssl::stream_base::client,
                                                 boost::asio::as_tuple(asio::use_awaitable));
    if (abort->fired()) co_return Canceled();
    co_return HandshakeError(stream->native_handle(), ec);
  }

 private:
  // Sets the name (with SNI) or the address the peer's certificate must carry.
  static void ExpectPeer(SSL* ssl, const std::string& host);
  // The error of a handshake that ended with `ec`; empty for success.
  static Error HandshakeError(SSL* ssl, const boost::system::error_code& ec);
  static Awaitable<Error> ProxyConnect(boost::asio::ip::tcp::socket* socket, std::string host,
                                       uint16_t port, ProxyEndpoint proxy, DialAbort* abort);

  std::string extra_ca_pem_;
};

}  // namespace torvik::net
