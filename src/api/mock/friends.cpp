/*
 * The mock FriendService and feature-flag service over two vectors guarded by one mutex. Reads
 * return copies made under the lock. Accepting a request moves its sender from requests_ into
 * friends_. Declining and removing share one deletion that searches requests first and friends
 * second, so either id works with either call.
 */
#include <algorithm>

#include "api/mock/mock.h"
#include "base/format.h"

namespace torvik::api::mock {

FriendService::FriendService()
    : friends_{{.ID = "mock-friend-1", .Name = "bob", .IsGuest = false, .Online = true}},
      requests_{{.ID = "mock-request-1",
                 .FromID = "mock-user-carol",
                 .FromName = "carol",
                 .CreatedAt = "2026-05-21T10:00:00Z"}} {}

Awaitable<Result<std::vector<Friend>>> FriendService::GetFriends(Context, std::string) {
  std::lock_guard lock(mu_);
  // friends_ is copied into the result while the lock is held, and the lock is released when the
  // coroutine completes.
  co_return friends_;
}

Awaitable<Result<std::vector<FriendRequest>>> FriendService::GetFriendRequests(Context,
                                                                               std::string) {
  std::lock_guard lock(mu_);
  co_return requests_;
}

Awaitable<Result<Done>> FriendService::SendFriendRequest(Context, std::string,
                                                         std::string username) {
  // This check is the only work done: nothing is stored for a non-empty name.
  if (username.empty()) co_return Error::New("user name is empty");
  co_return Done{};
}

Awaitable<Result<Done>> FriendService::AcceptFriendRequest(Context, std::string,
                                                           std::string request_id) {
  if (Error err = DoAccept(request_id)) co_return err;
  co_return Done{};
}

Awaitable<Result<Done>> FriendService::DeclineFriendRequest(Context, std::string,
                                                            std::string request_id) {
  if (Error err = DoDelete(request_id)) co_return err;
  co_return Done{};
}

Awaitable<Result<Done>> FriendService::RemoveFriend(Context, std::string, std::string friend_id) {
  if (Error err = DoDelete(friend_id)) co_return err;
  co_return Done{};
}

Awaitable<std::vector<std::string>> FriendService::GetFeatureFlags(Context, std::string) {
  co_return std::vector<std::string>{"friends"};
}

Error FriendService::DoAccept(const std::string& request_id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(requests_.begin(), requests_.end(),
                         [&](const FriendRequest& r) { return r.ID == request_id; });
  if (it == requests_.end()) return Errorf("friend request %s not found", request_id);
  // The new friend keeps the default IsGuest and Online values, so it shows as offline. The
  // request's fields are copied before the request is erased.
  friends_.push_back({.ID = it->FromID, .Name = it->FromName});
  requests_.erase(it);
  return {};
}

Error FriendService::DoDelete(const std::string& id) {
  std::lock_guard lock(mu_);
  // The requests are checked first, so an id found in both lists removes only the request. A
  // second call with that id then removes the friend.
  if (std::erase_if(requests_, [&](const FriendRequest& r) { return r.ID == id; }) > 0) return {};
  if (std::erase_if(friends_, [&](const Friend& f) { return f.ID == id; }) > 0) return {};
  return Errorf("friend %s not found", id);
}

}  // namespace torvik::api::mock
