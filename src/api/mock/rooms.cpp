/*
 * Implements the mock RoomService over an in-memory map of rooms keyed by ID, seeded in the
 * constructor with the demo room. Each public method is a coroutine that returns fixed data,
 * succeeds without doing anything, or hands off to a synchronous Do* helper. Each helper holds mu_
 * for its whole lookup or update. Helpers that return a room build a new shared_ptr holding a copy
 * of the stored Room, so callers can modify what they get without touching the map. Tokens and the
 * web base URL are fixed at construction from MockSettings.
 */
#include <cstdint>
#include <string_view>

#include "api/mock/mock.h"
#include "base/format.h"

namespace torvik::api::mock {
namespace {

constexpr std::string_view kDemoRoomID = "room-1";
constexpr std::string_view kDeepLinkPrefix = "torvik://join/";

// %q quotes the ID and escapes inner quotes, so a"b yields room "a\"b" not found.
Error RoomNotFound(const std::string& room_id) { return Errorf("room %q not found", room_id); }

std::string DeepLink(const std::string& invite_token) {
  return std::string(kDeepLinkPrefix) + invite_token;
}

std::string WithoutTrailingSlashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace

// Seeds the demo room owned by the demo user. It starts inactive with no invite links and counts
// toward the numbering used by DoCreateRoom.
RoomService::RoomService(const MockSettings& settings)
    : joined_room_token_(settings.joined_room_token),
      created_room_token_(settings.created_room_token),
      web_base_url_(WithoutTrailingSlashes(settings.web_base_url)) {
  rooms_.emplace(kDemoRoomID, Room{
                                  .ID = std::string(kDemoRoomID),
                                  .Name = "My LAN Party",
                                  .Token = settings.demo_room_token,
                                  .Active = false,
                                  .OwnerID = std::string(kDemoUserID),
                                  .IsOwner = true,
                              });
}

// Always fails, since no invitation is ever stored.
Awaitable<Result<RoomPtr>> RoomService::AcceptInvitation(Context, std::string) {
  co_return Error::New("invitation not found");
}

// The node argument is ignored.
Awaitable<Result<RoomPtr>> RoomService::ChangeRoomNode(Context, std::string room_id, std::string) {
  co_return DoChangeRoomNode(room_id);
}

// Tariff and node arguments are ignored.
Awaitable<Result<RoomPtr>> RoomService::CreateRoom(Context, std::string name, std::string,
                                                   std::string) {
  co_return DoCreateRoom(name);
}

Awaitable<Result<Done>> RoomService::DeclineInvitation(Context, std::string) { co_return Done{}; }

Awaitable<Result<Done>> RoomService::DeleteRoom(Context, std::string) { co_return Done{}; }

Awaitable<Result<std::vector<InvitationPtr>>> RoomService::GetInvitations(Context) {
  co_return std::vector<InvitationPtr>{};
}

Awaitable<Result<std::vector<NodePtr>>> RoomService::GetNodes(Context) {
  co_return std::vector<NodePtr>{std::make_shared<Node>(Node{
      .ID = "mock-node-0001",
      .Name = "Dev Node",
      .Location = "localhost",
      .PingURL = "",
  })};
}

Awaitable<Result<RoomPtr>> RoomService::GetRoom(Context, std::string room_id) {
  co_return DoGetRoom(room_id);
}

// Returns a preview of the demo room for any token; only the deep link depends on the token.
Awaitable<Result<RoomInvitePtr>> RoomService::GetRoomByInvite(Context, std::string invite_token) {
  co_return std::make_shared<RoomInvite>(RoomInvite{
      .ID = std::string(kDemoRoomID),
      .Name = "Mock Room",
      .Owner = std::string(kDemoUsername),
      .Members = 1,  // the one GetRoomMembers lists
      .DeepLink = DeepLink(invite_token),
  });
}

Awaitable<Result<std::vector<RoomMemberPtr>>> RoomService::GetRoomMembers(Context, std::string) {
  co_return std::vector<RoomMemberPtr>{std::make_shared<RoomMember>(RoomMember{
      .Username = std::string(kDemoUsername),
      .VirtualIP = "10.66.0.1/24",
  })};
}

Awaitable<Result<std::vector<TariffPtr>>> RoomService::GetTariffs(Context) {
  co_return std::vector<TariffPtr>{
      std::make_shared<Tariff>(Tariff{.ID = "mock-tariff-0001",
                                      .Name = "Duo (2 игрока)",
                                      .MaxPeers = 2,
                                      .BandwidthBps = 0,
                                      .PricePerMinute = 0.2}),
      std::make_shared<Tariff>(Tariff{.ID = "mock-tariff-0002",
                                      .Name = "Squad (5 игроков)",
                                      .MaxPeers = 5,
                                      .BandwidthBps = 0,
                                      .PricePerMinute = 0.5}),
      std::make_shared<Tariff>(Tariff{.ID = "mock-tariff-0003",
                                      .Name = "Clan (10 игроков)",
                                      .MaxPeers = 10,
                                      .BandwidthBps = 0,
                                      .PricePerMinute = 0.9}),
  };
}

Awaitable<Result<Done>> RoomService::Heartbeat(Context, std::string) { co_return Done{}; }

Awaitable<Result<Done>> RoomService::InviteUser(Context, std::string, std::string) {
  co_return Done{};
}

Awaitable<Result<RoomPtr>> RoomService::JoinRoomByInvite(Context, std::string invite_token) {
  co_return DoJoinRoomByInvite(invite_token);
}

Awaitable<Result<Done>> RoomService::KickMember(Context, std::string, std::string) {
  co_return Done{};
}

Awaitable<Result<Done>> RoomService::LeaveRoom(Context, std::string) { co_return Done{}; }

Awaitable<Result<std::vector<RoomPtr>>> RoomService::ListRooms(Context, std::string user_id) {
  co_return DoListRooms(user_id);
}

Awaitable<Result<RoomPtr>> RoomService::ReplaceInviteCode(Context, std::string room_id) {
  co_return DoReplaceInviteCode(room_id);
}

// The helper's Error tests true when set and is then turned into a failed result; otherwise the
// call completes with Done.
Awaitable<Result<Done>> RoomService::SetActive(Context, std::string room_id, bool active) {
  if (Error err = DoSetActive(room_id, active)) co_return err;
  co_return Done{};
}

Awaitable<Result<RoomPtr>> RoomService::UpdateRoom(Context, std::string room_id, std::string name,
                                                   std::string) {
  co_return DoUpdateRoom(room_id, name);
}

Result<RoomPtr> RoomService::DoChangeRoomNode(const std::string& room_id) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(room_id);
  // Plain message without the room ID, unlike RoomNotFound.
  if (it == rooms_.end()) return Error::New("room not found");
  return std::make_shared<Room>(it->second);
}

// The ID is the stored room count plus one, so with only the demo room present the new room is
// room-2. None of the methods here remove entries, so the count only grows and each number is new.
// The count is read and the room stored under mu_, so concurrent creators cannot see the same
// count.
RoomPtr RoomService::DoCreateRoom(const std::string& name) {
  std::lock_guard lock(mu_);
  Room room{
      .ID = Format("room-%d", static_cast<int64_t>(rooms_.size()) + 1),
      .Name = name,
      .Token = created_room_token_,
      .Active = false,
      .OwnerID = std::string(kDemoUserID),
      .IsOwner = true,
      .RelayURL = "ws://localhost:8080/ws",
      .VirtualIP = "10.66.0.1/24",
  };
  // insert_or_assign stores the room, and the returned iterator gives the stored entry to copy.
  auto it = rooms_.insert_or_assign(room.ID, room).first;
  return std::make_shared<Room>(it->second);
}

Result<RoomPtr> RoomService::DoGetRoom(const std::string& room_id) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) return RoomNotFound(room_id);
  return std::make_shared<Room>(it->second);
}

// The Room is built before taking the lock because it depends only on fields set at construction.
// It always replaces room-1 and leaves OwnerID empty, so ListRooms for the demo user no longer
// returns it. The map size does not change.
RoomPtr RoomService::DoJoinRoomByInvite(const std::string& invite_token) {
  Room room{
      .ID = std::string(kDemoRoomID),
      .Name = "Mock Room",
      .Token = joined_room_token_,
      .InviteURL = web_base_url_ + "/join/" + invite_token,
      .DeepLink = DeepLink(invite_token),
  };
  std::lock_guard lock(mu_);
  auto it = rooms_.insert_or_assign(room.ID, room).first;
  return std::make_shared<Room>(it->second);
}

// Scans the whole map under the lock and copies rooms whose OwnerID equals user_id exactly, so an
// empty user_id matches only rooms with no owner.
std::vector<RoomPtr> RoomService::DoListRooms(const std::string& user_id) {
  std::vector<RoomPtr> rooms;
  std::lock_guard lock(mu_);
  for (const auto& [id, room] : rooms_) {
    if (room.OwnerID == user_id) rooms.push_back(std::make_shared<Room>(room));
  }
  return rooms;
}

Result<RoomPtr> RoomService::DoReplaceInviteCode(const std::string& room_id) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) return RoomNotFound(room_id);
  // The counter is shared by all rooms and incremented under the lock, so codes run R0000001,
  // R0000002 across the service. The same code feeds both the web URL and the deep link.
  const std::string code = Format("R%07d", ++invite_codes_);
  it->second.InviteURL = web_base_url_ + "/join/" + code;
  it->second.DeepLink = DeepLink(code);
  return std::make_shared<Room>(it->second);
}

Error RoomService::DoSetActive(const std::string& room_id, bool active) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) return RoomNotFound(room_id);
  it->second.Active = active;
  return Error();
}

Result<RoomPtr> RoomService::DoUpdateRoom(const std::string& room_id, const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = rooms_.find(room_id);
  if (it == rooms_.end()) return RoomNotFound(room_id);
  // An empty name means keep the current one.
  if (!name.empty()) it->second.Name = name;
  return std::make_shared<Room>(it->second);
}

}  // namespace torvik::api::mock
