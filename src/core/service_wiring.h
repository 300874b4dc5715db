#pragma once

#include <memory>
#include <string>

#include "api/mock/settings.h"
#include "api/services.h"
#include "base/log.h"
#include "core/token_provider.h"
#include "net/http_client.h"

namespace torvik::core {

// The backend of one base URL: its services and the token rule that goes with them.
struct WiredServices {
  api::Services services;
  std::shared_ptr<TokenProvider> tokens;  // null: never a token
  // The base URL these services were wired for ("" = the in-process mock); Backend::Wire
  // sets it.
  std::string base_url;
};

// The services for a base URL: the in-process mock backend for "", otherwise the service's
// HTTP API at that address.
//
// The token rule: the HTTP client's bearer token when it holds one; otherwise, for a
// signed-in user, the mock's token for that user (the mock keeps no token; with the HTTP
// backend this only arises when the service's reply carried none); otherwise "".
//
// `friends_http` are the HTTP client options of the friends and flags client, which sets
// its own time limit; tests give their clock and trusted CA here.
WiredServices WireServices(const std::string& base_url, LogFunc logf,
                           const api::mock::MockSettings& mock_settings,
                           net::HttpClientOptions friends_http = {});

}  // namespace torvik::core
