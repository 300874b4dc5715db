#pragma once

#include "base/error.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace torvik::platform {

// Makes `tls` (a client context) trust the certificate authorities the system trusts: the
// context keeps them, or a way to look them up on demand. An error only when the context
// cannot take them at all; a system without any trusted roots leaves the context without
// roots, and then every peer fails its verification with the TLS library's own reason.
Error AddSystemTrustedRoots(boost::asio::ssl::context& tls);

}  // namespace torvik::platform
