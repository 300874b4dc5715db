/*
 * Reports the system trust store as unavailable and leaves the TLS context untouched.
 */
#include "platform/trust_store.h"

namespace torvik::platform {

Error AddSystemTrustedRoots(boost::asio::ssl::context& /*tls*/) {
  return Error::New("system trust store: not available on this platform yet");
}

}  // namespace torvik::platform
