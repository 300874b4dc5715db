#include "core/service_wiring.h"

#include "api/mock/mock.h"

namespace torvik::core {

api::Services WireServices(const std::string& base_url, LogFunc /*logf*/,
                           const api::mock::MockSettings& mock_settings) {
  if (base_url.empty()) {
    auto mock = api::mock::NewMockServices(mock_settings);
    return {mock.auth, mock.rooms, mock.billing};
  }
  // The HTTP client of the service API plugs in here; until then a non-empty base URL wires
  // nothing and the account and room methods answer "not implemented".
  return {};
}

}  // namespace torvik::core
