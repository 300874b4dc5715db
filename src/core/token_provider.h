#pragma once

#include <string>

#include "identity/user.h"

namespace torvik::core {

// Decides the session token: the one the interface keeps for automatic sign-in and the
// friends and flags calls send. The service wiring provides it together with the backend, so that
// no other part of the core knows what a token looks like.
//
// Not to be confused with api::TokenProvider, the capability of a backend that holds a
// bearer token (the HTTP client), which an implementation of this may consult.
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  // The token for the signed-in `user` (null when nobody is signed in); "" when there is
  // none. Safe from any thread.
  virtual std::string Token(const identity::UserPtr& user) const = 0;
};

}  // namespace torvik::core
