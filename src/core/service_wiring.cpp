#include "core/service_wiring.h"

#include "api/http/client.h"
#include "api/mock/mock.h"

namespace torvik::core {

api::Services WireServices(const std::string& base_url, LogFunc logf,
                           const api::mock::MockSettings& mock_settings) {
  if (base_url.empty()) {
    auto mock = api::mock::NewMockServices(mock_settings);
    return {mock.auth, mock.rooms, mock.billing};
  }
  // One client for all three services, so that they share one bearer token.
  return api::http::NewHTTPServices(base_url, std::move(logf), api::http::ServiceHttpOptions());
}

}  // namespace torvik::core
