#include "net/tls_context.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <map>
#include <mutex>

#include "base/format.h"
#include "platform/trust_store.h"

namespace torvik::net {
namespace {

namespace ssl = boost::asio::ssl;

Result<std::shared_ptr<ssl::context>> NewContext(const std::string& extra_ca_pem) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = tls->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  tls->set_verify_mode(ssl::verify_peer);
  if (Error err = platform::AddSystemTrustedRoots(*tls)) return err;
  if (extra_ca_pem.empty()) return tls;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  std::unique_ptr<BIO, decltype(&BIO_free)> pem(
      BIO_new_mem_buf(extra_ca_pem.data(), static_cast<int>(extra_ca_pem.size())), &BIO_free);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++added;
  }
  ERR_clear_error();  // the end of the PEM text reads as an error
  if (added == 0) return Error::New("tls: no certificate in the extra CA PEM");
  return tls;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> TlsClientContext(const std::string& extra_ca_pem) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<ssl::context>> contexts;
  std::lock_guard lock(mu);
  if (auto it = contexts.find(extra_ca_pem); it != contexts.end()) return it->second;
  auto made = NewContext(extra_ca_pem);
  if (made) contexts.emplace(extra_ca_pem, *made);
  return made;
}

Result<std::shared_ptr<ssl::context>> TlsServerContext(const std::string& cert_file,
                                                       const std::string& key_file) {
  if (cert_file.empty() || key_file.empty()) {
    return Error::New("TLS needs both a certificate and a key file");
  }
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  context->use_certificate_chain_file(cert_file, ec);
  if (ec) return Errorf("load TLS certificate %q: %s", cert_file, ec.message());
  context->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) return Errorf("load TLS key %q: %s", key_file, ec.message());
  return context;
}

}  // namespace torvik::net
