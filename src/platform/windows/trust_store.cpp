#include "platform/trust_store.h"

namespace torvik::platform {

Error AddSystemTrustedRoots(X509_STORE* /*store*/) {
  return Error::New("system trust store: not available on this platform yet");
}

}  // namespace torvik::platform
