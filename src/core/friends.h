#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "core/records.h"

namespace torvik::core {

class Accounts;
class Backend;

// The friends and feature-flag calls of the interface, served by the friends and flags
// services of the current backend with the session token of the token rule. The interface
// polls them on timers, so every call asks the service anew; nothing is kept here.
class Friends {
 public:
  Friends(const Backend& backend, const Accounts& accounts)
      : backend_(backend), accounts_(accounts) {}
  Friends(const Friends&) = delete;
  Friends& operator=(const Friends&) = delete;

  // Never fails: any failure, signing out included, gives an empty list.
  Awaitable<std::vector<std::string>> GetFeatureFlags(Context ctx);
  // Signed out: an empty list, no request.
  Awaitable<Result<std::vector<FriendInfo>>> GetFriends(Context ctx);
  Awaitable<Result<std::vector<FriendRequest>>> GetFriendRequests(Context ctx);
  // Signed out: "не авторизован", no request.
  Awaitable<Error> SendFriendRequest(Context ctx, std::string username);
  Awaitable<Error> AcceptFriendRequest(Context ctx, std::string id);
  Awaitable<Error> DeclineFriendRequest(Context ctx, std::string id);
  // The same request as DeclineFriendRequest, with the friend's id.
  Awaitable<Error> RemoveFriend(Context ctx, std::string id);

 private:
  const Backend& backend_;
  const Accounts& accounts_;
};

}  // namespace torvik::core
