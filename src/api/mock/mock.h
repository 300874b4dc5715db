#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/mock/settings.h"
#include "api/services.h"

namespace torvik::api::mock {

// The in-process demo backend: the three services over a small world kept in memory (one
// demo account, one demo room, three tariffs, one node, two transactions). Nothing touches
// the network or the disk, and nothing outlives the process.
//
// The operations never wait, so they ignore their context. Each service has its own
// mutex; an operation that reads or changes the service's state holds it from its first
// access to its return, never across a suspension, and never together with another lock.

// The demo account's user ID; it owns the demo room and every created room and is the only
// user with a balance.
inline constexpr std::string_view kDemoUserID = "iplj-wdgum-53841317-3299";
inline constexpr std::string_view kDemoUsername = "alice";

// Accounts. Only the demo account can sign in with Login, and its first successful Login
// binds it to that machine for the rest of the process. Guests are kept per hardware id,
// registered users per name; guests and registered users are numbered from 2 by one
// counter. A user's token is MockToken(id): Logout revokes it until that user's next
// sign-in, which makes it valid again.
//
// Unlike every other operation of the backends, the sign-in operations return the stored
// record itself, not a copy, so the same user is the same record for the life of the
// process. A record is never changed once stored: the binding of the demo account stores a
// new record in its place.
class AuthService : public api::AuthService {
 public:
  explicit AuthService(const MockSettings& settings);

  Awaitable<Result<identity::UserPtr>> Login(Context ctx, std::string login, std::string password,
                                             std::string hwid) override;
  Awaitable<Result<identity::UserPtr>> LoginGuest(Context ctx, std::string hwid) override;
  // Never fails; email, password and referral code are not kept.
  Awaitable<Result<identity::UserPtr>> Register(Context ctx, std::string name, std::string email,
                                                std::string password, std::string hwid,
                                                std::string referral_code) override;
  // Accepts MockToken(id) of any stored user whose token is not revoked ("token not found"
  // otherwise); white space after the prefix is skipped and anything after the id is
  // ignored.
  Awaitable<Result<identity::UserPtr>> ValidateToken(Context ctx, std::string token) override;
  // Revokes a token ValidateToken accepts, and fails as it does for any other.
  Awaitable<Result<Done>> Logout(Context ctx, std::string token) override;

 private:
  Result<identity::UserPtr> DoLogin(const std::string& login, const std::string& password,
                                    const std::string& hwid);
  identity::UserPtr DoLoginGuest(const std::string& hwid);
  identity::UserPtr DoRegister(const std::string& name, const std::string& hwid);
  Result<identity::UserPtr> DoValidateToken(std::string_view token);
  Error DoLogout(std::string_view token);
  // The stored user a token names, or the error ValidateToken gives. The caller holds mu_.
  Result<identity::UserPtr> FindByTokenLocked(std::string_view token) const;
  // A signed-in user's token is valid again. The caller holds mu_.
  void ReinstateLocked(const identity::UserPtr& user) { revoked_.erase(user->ID); }

  const std::string demo_password_;
  std::mutex mu_;  // guards users_, revoked_ and next_id_
  // The demo account under "__alice__", guests under their hardware id, registered users
  // under their name.
  std::map<std::string, identity::UserPtr, std::less<>> users_;
  std::set<std::string, std::less<>> revoked_;  // IDs of users whose token is revoked
  int next_id_ = 1;  // the last number handed out; raised before each use
};

// Rooms, kept by ID. Lists are filtered by OwnerID; invitations, membership changes and
// heartbeats have no effect. Every returned record is a fresh copy.
class RoomService : public api::RoomService {
 public:
  explicit RoomService(const MockSettings& settings);

  // Always fails with "invitation not found".
  Awaitable<Result<RoomPtr>> AcceptInvitation(Context ctx, std::string invitation_id) override;
  // The room unchanged; the node is ignored.
  Awaitable<Result<RoomPtr>> ChangeRoomNode(Context ctx, std::string room_id,
                                            std::string node_id) override;
  // A room "room-<number of stored rooms + 1>" owned by the demo account, whoever creates
  // it; tariff and node are ignored.
  Awaitable<Result<RoomPtr>> CreateRoom(Context ctx, std::string name, std::string tariff_id,
                                        std::string node_id) override;
  Awaitable<Result<Done>> DeclineInvitation(Context ctx, std::string invitation_id) override;
  // Leaves the room stored.
  Awaitable<Result<Done>> DeleteRoom(Context ctx, std::string room_id) override;
  Awaitable<Result<std::vector<InvitationPtr>>> GetInvitations(Context ctx) override;
  Awaitable<Result<std::vector<NodePtr>>> GetNodes(Context ctx) override;
  Awaitable<Result<RoomPtr>> GetRoom(Context ctx, std::string room_id) override;
  // The same demo invite for every token.
  Awaitable<Result<RoomInvitePtr>> GetRoomByInvite(Context ctx, std::string invite_token) override;
  // The demo account as the one member of every room.
  Awaitable<Result<std::vector<RoomMemberPtr>>> GetRoomMembers(Context ctx,
                                                               std::string room_id) override;
  Awaitable<Result<std::vector<TariffPtr>>> GetTariffs(Context ctx) override;
  Awaitable<Result<Done>> Heartbeat(Context ctx, std::string room_id) override;
  Awaitable<Result<Done>> InviteUser(Context ctx, std::string room_id, std::string login) override;
  // Stores the joined room under "room-1", replacing the demo room. The joined room has no
  // owner, so it drops out of the demo account's list.
  Awaitable<Result<RoomPtr>> JoinRoomByInvite(Context ctx, std::string invite_token) override;
  Awaitable<Result<Done>> KickMember(Context ctx, std::string room_id,
                                     std::string username) override;
  Awaitable<Result<Done>> LeaveRoom(Context ctx, std::string room_id) override;
  // The rooms whose OwnerID is `user_id`, in no promised order; empty when none.
  Awaitable<Result<std::vector<RoomPtr>>> ListRooms(Context ctx, std::string user_id) override;
  // Gives the room a new invite code, "R" and a serial number of seven digits ("R0000001",
  // "R0000002", ...), with the invite URL and deep link made from it, as JoinRoomByInvite
  // makes them. Whoever calls is treated as the owner, and JoinRoomByInvite still takes any
  // code.
  Awaitable<Result<RoomPtr>> ReplaceInviteCode(Context ctx, std::string room_id) override;
  Awaitable<Result<Done>> SetActive(Context ctx, std::string room_id, bool active) override;
  // Sets the name unless it is empty; the tariff is ignored.
  Awaitable<Result<RoomPtr>> UpdateRoom(Context ctx, std::string room_id, std::string name,
                                        std::string tariff_id) override;

 private:
  Result<RoomPtr> DoChangeRoomNode(const std::string& room_id);
  RoomPtr DoCreateRoom(const std::string& name);
  Result<RoomPtr> DoGetRoom(const std::string& room_id);
  RoomPtr DoJoinRoomByInvite(const std::string& invite_token);
  std::vector<RoomPtr> DoListRooms(const std::string& user_id);
  Result<RoomPtr> DoReplaceInviteCode(const std::string& room_id);
  Error DoSetActive(const std::string& room_id, bool active);
  Result<RoomPtr> DoUpdateRoom(const std::string& room_id, const std::string& name);

  const std::string joined_room_token_;
  const std::string created_room_token_;
  const std::string web_base_url_;  // without a trailing slash
  std::mutex mu_;                   // guards rooms_ and invite_codes_
  std::map<std::string, Room, std::less<>> rooms_;
  int invite_codes_ = 0;  // the invite codes handed out by ReplaceInviteCode
};

// Balances by user ID (only the demo account has one) and a fixed history.
class BillingService : public api::BillingService {
 public:
  BillingService();

  // Fails with "user <id> not found" for every user without a balance.
  Awaitable<Result<double>> GetBalance(Context ctx, std::string user_id) override;
  // The same two entries for every user.
  Awaitable<Result<std::vector<Transaction>>> GetTransactions(Context ctx) override;
  // Does nothing; the room's Active flag is left to RoomService::SetActive.
  Awaitable<Result<Done>> PauseRoom(Context ctx, std::string room_id) override;

 private:
  Result<double> DoGetBalance(const std::string& user_id);

  std::mutex mu_;  // guards balances_
  std::map<std::string, double, std::less<>> balances_;
};

// Friends and feature flags of one shared demo circle, whoever asks (the token is not
// read): one friend, "bob" (id "mock-friend-1", online), and one request from "carol" (id
// "mock-request-1"). Every returned list is a fresh copy.
class FriendService : public api::FriendService, public api::FeatureFlagService {
 public:
  FriendService();

  Awaitable<Result<std::vector<Friend>>> GetFriends(Context ctx, std::string token) override;
  Awaitable<Result<std::vector<FriendRequest>>> GetFriendRequests(Context ctx,
                                                                  std::string token) override;
  // Records nothing; fails with "user name is empty" for an empty name.
  Awaitable<Result<Done>> SendFriendRequest(Context ctx, std::string token,
                                            std::string username) override;
  // Moves the request's sender to the friends (offline); "friend request <id> not found"
  // for an unknown id.
  Awaitable<Result<Done>> AcceptFriendRequest(Context ctx, std::string token,
                                              std::string request_id) override;
  // Drops the request, or the friend with that id, as the service's one deletion does;
  // "friend <id> not found" when neither exists.
  Awaitable<Result<Done>> DeclineFriendRequest(Context ctx, std::string token,
                                               std::string request_id) override;
  Awaitable<Result<Done>> RemoveFriend(Context ctx, std::string token,
                                       std::string friend_id) override;
  // Always {"friends"}: the demo has the friends screen and nothing else flagged.
  Awaitable<std::vector<std::string>> GetFeatureFlags(Context ctx, std::string token) override;

 private:
  Error DoAccept(const std::string& request_id);
  Error DoDelete(const std::string& id);

  std::mutex mu_;  // guards friends_ and requests_
  std::vector<Friend> friends_;
  std::vector<FriendRequest> requests_;
};

struct MockServices {
  std::shared_ptr<AuthService> auth;
  std::shared_ptr<RoomService> rooms;
  std::shared_ptr<BillingService> billing;
  std::shared_ptr<FriendService> friends;  // also the feature flags
};

// The services with the initial demo world.
MockServices NewMockServices(MockSettings settings);

}  // namespace torvik::api::mock
