#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "base/result.h"

namespace torvik::net {

// The TLS client context of every connection we open (HTTP and the relay): TLS 1.2 at
// least, the peer's certificate verified against the system's trusted roots
// (platform::AddSystemTrustedRoots) plus `extra_ca_pem` (PEM, one or more certificates;
// for tests). Loading the system's store is slow and connections may share a context once
// it is set up, so there is one per distinct `extra_ca_pem` for the whole process, made on
// first use and never changed after. Safe from any thread.
//
// Errors: "tls: no certificate in the extra CA PEM", or the system store's error.
Result<std::shared_ptr<boost::asio::ssl::context>> TlsClientContext(
    const std::string& extra_ca_pem);

// A server's TLS context (TLS 1.2 at least) with the certificate chain and key of two PEM
// files. Errors: "TLS needs both a certificate and a key file" when one of them is "",
// "load TLS certificate %q: %s", "load TLS key %q: %s".
Result<std::shared_ptr<boost::asio::ssl::context>> TlsServerContext(const std::string& cert_file,
                                                                    const std::string& key_file);

}  // namespace torvik::net
