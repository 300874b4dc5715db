#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/records.h"
#include "base/asio.h"
#include "base/context.h"
#include "base/result.h"
#include "identity/user.h"

namespace torvik::api {

// The services of the backend. Two implementations exist: over HTTP (one client object
// for auth, rooms and billing, holding one bearer token, and one for friends and flags) and
// the in-process mock. Every
// operation may be called from several tasks at once. Each takes the context of the calling
// task: when it ends, the operation ends at once with the context's error.
//
// Arguments are taken by value: the operations are coroutines and may outlive the caller's
// temporaries.

// Marker for operations without a result value.
struct Done {};

class AuthService {
 public:
  virtual ~AuthService() = default;
  virtual Awaitable<Result<identity::UserPtr>> Login(Context ctx, std::string login,
                                                     std::string password, std::string hwid) = 0;
  virtual Awaitable<Result<identity::UserPtr>> LoginGuest(Context ctx, std::string hwid) = 0;
  virtual Awaitable<Result<identity::UserPtr>> Register(Context ctx, std::string name,
                                                        std::string email, std::string password,
                                                        std::string hwid,
                                                        std::string referral_code) = 0;
  virtual Awaitable<Result<identity::UserPtr>> ValidateToken(Context ctx, std::string token) = 0;
  // Revokes the session token `token` (the one the interface keeps for automatic sign-in):
  // afterwards ValidateToken refuses it. An implementation that holds a bearer token drops
  // it when this is called, if it is `token`, before the returned operation sends anything:
  // the client is signed out at once, whatever becomes of the request.
  virtual Awaitable<Result<Done>> Logout(Context ctx, std::string token) = 0;
};

// Offered by implementations that keep a bearer token (the HTTP client, not the mock).
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  virtual std::string Token() const = 0;
};

class RoomService {
 public:
  virtual ~RoomService() = default;
  virtual Awaitable<Result<RoomPtr>> AcceptInvitation(Context ctx, std::string invitation_id) = 0;
  virtual Awaitable<Result<RoomPtr>> ChangeRoomNode(Context ctx, std::string room_id,
                                                    std::string node_id) = 0;
  // Either id may be empty.
  virtual Awaitable<Result<RoomPtr>> CreateRoom(Context ctx, std::string name,
                                                std::string tariff_id, std::string node_id) = 0;
  virtual Awaitable<Result<Done>> DeclineInvitation(Context ctx, std::string invitation_id) = 0;
  virtual Awaitable<Result<Done>> DeleteRoom(Context ctx, std::string room_id) = 0;
  virtual Awaitable<Result<std::vector<InvitationPtr>>> GetInvitations(Context ctx) = 0;
  virtual Awaitable<Result<std::vector<NodePtr>>> GetNodes(Context ctx) = 0;
  virtual Awaitable<Result<RoomPtr>> GetRoom(Context ctx, std::string room_id) = 0;
  virtual Awaitable<Result<RoomInvitePtr>> GetRoomByInvite(Context ctx,
                                                           std::string invite_token) = 0;
  virtual Awaitable<Result<std::vector<RoomMemberPtr>>> GetRoomMembers(Context ctx,
                                                                       std::string room_id) = 0;
  virtual Awaitable<Result<std::vector<TariffPtr>>> GetTariffs(Context ctx) = 0;
  virtual Awaitable<Result<Done>> Heartbeat(Context ctx, std::string room_id) = 0;
  virtual Awaitable<Result<Done>> InviteUser(Context ctx, std::string room_id,
                                             std::string login) = 0;
  // `invite_token` is the bare token.
  virtual Awaitable<Result<RoomPtr>> JoinRoomByInvite(Context ctx, std::string invite_token) = 0;
  virtual Awaitable<Result<Done>> KickMember(Context ctx, std::string room_id,
                                             std::string username) = 0;
  virtual Awaitable<Result<Done>> LeaveRoom(Context ctx, std::string room_id) = 0;
  virtual Awaitable<Result<std::vector<RoomPtr>>> ListRooms(Context ctx, std::string user_id) = 0;
  // The owner replaces the room's invite link: the room with its new InviteURL; the old
  // link stops working.
  virtual Awaitable<Result<RoomPtr>> ReplaceInviteCode(Context ctx, std::string room_id) = 0;
  virtual Awaitable<Result<Done>> SetActive(Context ctx, std::string room_id, bool active) = 0;
  // An empty name or tariff id leaves that property as it is.
  virtual Awaitable<Result<RoomPtr>> UpdateRoom(Context ctx, std::string room_id, std::string name,
                                                std::string tariff_id) = 0;
};

class BillingService {
 public:
  virtual ~BillingService() = default;
  virtual Awaitable<Result<double>> GetBalance(Context ctx, std::string user_id) = 0;
  virtual Awaitable<Result<std::vector<Transaction>>> GetTransactions(Context ctx) = 0;
  virtual Awaitable<Result<Done>> PauseRoom(Context ctx, std::string room_id) = 0;
};

// Friends and feature flags. Their calls send the session token they are given (the core's
// token rule decides it), not one the service holds; the interface polls them on timers,
// so every call asks anew and nothing is cached.
class FriendService {
 public:
  virtual ~FriendService() = default;
  virtual Awaitable<Result<std::vector<Friend>>> GetFriends(Context ctx, std::string token) = 0;
  virtual Awaitable<Result<std::vector<FriendRequest>>> GetFriendRequests(Context ctx,
                                                                          std::string token) = 0;
  virtual Awaitable<Result<Done>> SendFriendRequest(Context ctx, std::string token,
                                                    std::string username) = 0;
  virtual Awaitable<Result<Done>> AcceptFriendRequest(Context ctx, std::string token,
                                                      std::string request_id) = 0;
  virtual Awaitable<Result<Done>> DeclineFriendRequest(Context ctx, std::string token,
                                                       std::string request_id) = 0;
  virtual Awaitable<Result<Done>> RemoveFriend(Context ctx, std::string token,
                                               std::string friend_id) = 0;
};

class FeatureFlagService {
 public:
  virtual ~FeatureFlagService() = default;
  // The names of the flags that are on. Never fails: any failure gives an empty list.
  virtual Awaitable<std::vector<std::string>> GetFeatureFlags(Context ctx, std::string token) = 0;
};

// The services as one wired set. The HTTP client fills the first three with one object;
// friends and flags share a client of their own.
struct Services {
  std::shared_ptr<AuthService> auth;
  std::shared_ptr<RoomService> rooms;
  std::shared_ptr<BillingService> billing;
  std::shared_ptr<FriendService> friends;
  std::shared_ptr<FeatureFlagService> flags;
};

}  // namespace torvik::api
