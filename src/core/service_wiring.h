#pragma once

#include <string>

#include "api/mock/settings.h"
#include "api/services.h"
#include "base/log.h"

namespace torvik::core {

// The services for a base URL: the in-process mock backend for "", otherwise the service's
// HTTP API at that address.
api::Services WireServices(const std::string& base_url, LogFunc logf,
                           const api::mock::MockSettings& mock_settings);

}  // namespace torvik::core
