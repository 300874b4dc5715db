#include "core/service_wiring.h"

#include "api/http/client.h"
#include "api/http/friends.h"
#include "api/mock/mock.h"
#include "api/mock/token.h"

namespace torvik::core {
namespace {

// The mock's token of the signed-in user, unless `bearer` (when given) holds a token.
class SessionTokens : public TokenProvider {
 public:
  explicit SessionTokens(std::shared_ptr<api::TokenProvider> bearer) : bearer_(std::move(bearer)) {}

  std::string Token(const identity::UserPtr& user) const override {
    if (bearer_) {
      if (std::string token = bearer_->Token(); !token.empty()) return token;
    }
    return user ? api::mock::MockToken(user->ID) : std::string();
  }

 private:
  const std::shared_ptr<api::TokenProvider> bearer_;
};

}  // namespace

WiredServices WireServices(const std::string& base_url, LogFunc logf,
                           const api::mock::MockSettings& mock_settings,
                           net::HttpClientOptions friends_http) {
  if (base_url.empty()) {
    auto mock = api::mock::NewMockServices(mock_settings);
    return {{mock.auth, mock.rooms, mock.billing, mock.friends, mock.friends},
            std::make_shared<SessionTokens>(nullptr)};
  }
  // One client for the first three services, so that they share one bearer token.
  api::Services services =
      api::http::NewHTTPServices(base_url, std::move(logf), api::http::ServiceHttpOptions());
  // Friends and flags keep one client of their own per base URL, which their polls reuse.
  auto friends = std::make_shared<api::http::FriendsClient>(base_url, std::move(friends_http));
  services.friends = friends;
  services.flags = friends;
  auto bearer = std::dynamic_pointer_cast<api::TokenProvider>(services.auth);
  return {std::move(services), std::make_shared<SessionTokens>(std::move(bearer))};
}

}  // namespace torvik::core
