#include "platform/trust_store.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/context.hpp>

namespace torvik::platform {

// OpenSSL's default file and folder: on Debian /etc/ssl/certs/ca-certificates.crt, read
// now, and /etc/ssl/certs (hashed names), read on demand; SSL_CERT_FILE and SSL_CERT_DIR
// override them as usual.
Error AddSystemTrustedRoots(boost::asio::ssl::context& tls) {
  X509_STORE* store = SSL_CTX_get_cert_store(tls.native_handle());
  const int loaded = store != nullptr ? X509_STORE_set_default_paths(store) : 0;
  ERR_clear_error();  // a missing default file or folder is not an error
  if (loaded != 1) return Error::New("tls: cannot load the system's trusted certificates");
  return Error();
}

}  // namespace torvik::platform
