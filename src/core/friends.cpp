/*
 * Forwards the interface's friends and feature-flag calls to the friends and flags services of the
 * backend's current wiring, adding the session token from Accounts. Each call first reads the
 * service pointer and the token, then decides in a fixed order. With no token it answers at once:
 * an empty list for the reads, the not-authorised error for the writes. Only after that does a
 * missing service give NoBackend(). Feature flags have no failure value: a missing service or
 * token gives an empty list, and otherwise the service's list is returned as it comes.
 */
#include "core/friends.h"

#include <memory>

#include "core/accounts.h"
#include "core/backend.h"

namespace torvik::core {
namespace {

Error NotAuthorised() { return Error::New("не авторизован"); }

// A successful Done becomes the empty Error, so callers only have to test the Error.
Error ErrorOf(const Result<api::Done>& done) { return done.ok() ? Error() : done.error(); }

}  // namespace

// Each call holds the service it took for its whole run, so a backend rewired meanwhile
// does not pull it away.

Awaitable<std::vector<std::string>> Friends::GetFeatureFlags(Context ctx) {
  std::shared_ptr<api::FeatureFlagService> flags = backend_.Current().services.flags;
  std::string token = accounts_.Token();
  // Unlike the friends calls, a missing flags service also gives an empty list instead of an
  // error.
  if (!flags || token.empty()) co_return std::vector<std::string>();
  co_return co_await flags->GetFeatureFlags(std::move(ctx), std::move(token));
}

Awaitable<Result<std::vector<FriendInfo>>> Friends::GetFriends(Context ctx) {
  std::shared_ptr<api::FriendService> friends = backend_.Current().services.friends;
  std::string token = accounts_.Token();
  // Signed out wins over a missing service: the empty list comes back even when no friends service
  // is wired.
  if (token.empty()) co_return std::vector<FriendInfo>();
  if (!friends) co_return NoBackend();
  co_return co_await friends->GetFriends(std::move(ctx), std::move(token));
}

Awaitable<Result<std::vector<FriendRequest>>> Friends::GetFriendRequests(Context ctx) {
  std::shared_ptr<api::FriendService> friends = backend_.Current().services.friends;
  std::string token = accounts_.Token();
  if (token.empty()) co_return std::vector<FriendRequest>();
  if (!friends) co_return NoBackend();
  co_return co_await friends->GetFriendRequests(std::move(ctx), std::move(token));
}

Awaitable<Error> Friends::SendFriendRequest(Context ctx, std::string username) {
  std::shared_ptr<api::FriendService> friends = backend_.Current().services.friends;
  std::string token = accounts_.Token();
  if (token.empty()) co_return NotAuthorised();
  if (!friends) co_return NoBackend();
  co_return ErrorOf(
      co_await friends->SendFriendRequest(std::move(ctx), std::move(token), std::move(username)));
}

Awaitable<Error> Friends::AcceptFriendRequest(Context ctx, std::string id) {
  std::shared_ptr<api::FriendService> friends = backend_.Current().services.friends;
  std::string token = accounts_.Token();
  if (token.empty()) co_return NotAuthorised();
  if (!friends) co_return NoBackend();
  co_return ErrorOf(
      co_await friends->AcceptFriendRequest(std::move(ctx), std::move(token), std::move(id)));
}

Awaitable<Error> Friends::DeclineFriendRequest(Context ctx, std::string id) {
  std::shared_ptr<api::FriendService> friends = backend_.Current().services.friends;
  std::string token = accounts_.Token();
  if (token.empty()) co_return NotAuthorised();
  if (!friends) co_return NoBackend();
  co_return ErrorOf(
      co_await friends->DeclineFriendRequest(std::move(ctx), std::move(token), std::move(id)));
}

Awaitable<Error> Friends::RemoveFriend(Context ctx, std::string id) {
  std::shared_ptr<api::FriendService> friends = backend_.Current().services.friends;
  std::string token = accounts_.Token();
  if (token.empty()) co_return NotAuthorised();
  if (!friends) co_return NoBackend();
  co_return ErrorOf(
      co_await friends->RemoveFriend(std::move(ctx), std::move(token), std::move(id)));
}

}  // namespace torvik::core
