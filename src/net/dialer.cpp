#include "net/dialer.h"

#include <openssl/x509_vfy.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/format.h"
#include "net/tls_context.h"

namespace torvik::net {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

}  // namespace

std::string HostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return Format("[%s]:%d", host, port);
  return Format("%s:%d", host, port);
}

void DialAbort::Fire() {
  fired_ = true;
  if (resolver_) resolver_->cancel();
}

Result<std::shared_ptr<asio::ssl::context>> Dialer::TlsContext() const {
  return TlsClientContext(extra_ca_pem_);
}

Awaitable<Error> Dialer::Connect(tcp::socket* socket, DialRoute route, DialAbort* abort) const {
  const std::string& host = route.proxy ? route.proxy->host : route.host;
  const uint16_t port = route.proxy ? route.proxy->port : route.port;
  if (abort->fired()) co_return Canceled();

  tcp::resolver resolver(socket->get_executor());
  abort->resolver_ = &resolver;
  auto [resolve_ec, results] =
      co_await resolver.async_resolve(host, std::to_string(port), kUseTuple);
  abort->resolver_ = nullptr;
  if (abort->fired()) co_return Canceled();
  if (resolve_ec) co_return Errorf("dial tcp: lookup %s: %s", host, resolve_ec.message());

  auto [connect_ec, connected] = co_await asio::async_connect(*socket, results, kUseTuple);
  if (abort->fired()) co_return Canceled();
  if (connect_ec) co_return Errorf("dial tcp %s: %s", HostPort(host, port), connect_ec.message());
  ErrorCode ignored;
  socket->set_option(tcp::no_delay(true), ignored);

  if (route.proxy && route.tunnel) {
    co_return co_await ProxyConnect(socket, route.host, route.port, *route.proxy, abort);
  }
  co_return Error();
}

Awaitable<Error> Dialer::ProxyConnect(tcp::socket* socket, std::string host, uint16_t port,
                                      ProxyEndpoint proxy, DialAbort* abort) {
  const std::string authority = HostPort(host, port);
  http::request<http::empty_body> request(http::verb::connect, authority, 11);
  request.set(http::field::host, authority);
  if (!proxy.authorization.empty()) {
    request.set(http::field::proxy_authorization, proxy.authorization);
  }
  auto [write_ec, written] = co_await http::async_write(*socket, request, kUseTuple);
  if (abort->fired()) co_return Canceled();
  if (write_ec) co_return Errorf("proxy CONNECT %s: %s", authority, write_ec.message());

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a reply to CONNECT has no body
  auto [read_ec, read] = co_await http::async_read_header(*socket, buffer, parser, kUseTuple);
  if (abort->fired()) co_return Canceled();
  if (read_ec) co_return Errorf("proxy CONNECT %s: %s", authority, read_ec.message());
  const int status = parser.get().result_int();
  if (status / 100 != 2) co_return Errorf("proxy CONNECT %s: status %d", authority, status);
  // Bytes after the reply would belong to the tunnel, which has not started yet.
  if (buffer.size() != 0) {
    co_return Errorf("proxy CONNECT %s: unexpected data after the reply", authority);
  }
  co_return Error();
}

void Dialer::ExpectPeer(SSL* ssl, const std::string& host) {
  ErrorCode not_an_address;
  asio::ip::make_address(host, not_an_address);
  if (not_an_address) {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  }
}

Error Dialer::HandshakeError(SSL* ssl, const ErrorCode& ec) {
  if (!ec) return Error();
  if (auto verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
    return Errorf("tls handshake: certificate verify failed: %s",
                  X509_verify_cert_error_string(verify));
  }
  return Errorf("tls handshake: %s", ec.message());
}

}  // namespace torvik::net
