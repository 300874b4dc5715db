#pragma once

#include <openssl/types.h>

#include "base/error.h"

namespace torvik::platform {

// Adds the certificate authorities the system trusts to `store`, which keeps them (or a
// way to look them up on demand). An error only when the store cannot take them at all; a
// system without any trusted roots gives an empty store, and then every peer fails its
// verification with OpenSSL's own reason.
Error AddSystemTrustedRoots(X509_STORE* store);

}  // namespace torvik::platform
