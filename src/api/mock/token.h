#pragma once

#include <string>
#include <string_view>

namespace torvik::api::mock {

// The mock backend keeps no bearer token. The token the interface keeps for automatic
// sign-in is this prefix followed by the user's ID; the service wiring's token rule forms
// it for the signed-in user (core::WireServices), and the mock's ValidateToken accepts it.
inline constexpr std::string_view kMockTokenPrefix = "mock-token-";
static_assert(kMockTokenPrefix.size() == 11 && kMockTokenPrefix.ends_with('-'));

// The mock token of the user with `user_id`.
inline std::string MockToken(std::string_view user_id) {
  std::string token(kMockTokenPrefix);
  token += user_id;
  return token;
}

}  // namespace torvik::api::mock
