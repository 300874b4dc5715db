#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace torvik::api {

// A room as seen by the signed-in user. Crosses to the interface under its field names.
struct Room {
  std::string ID;
  std::string Name;
  std::string Token;  // the relay token presented to the room's relay
  bool Active = false;
  std::string OwnerID;  // filled only by the mock
  bool IsOwner = false;
  std::string RelayURL;   // WebSocket URL of the room's relay; "" when none
  std::string VirtualIP;  // this user's address with prefix length ("10.66.0.1/24"); "" when none
  std::string InviteURL;
  std::string DeepLink;  // "torvik://join/" + invite token
  std::string TariffName;
  int64_t BandwidthBps = 0;  // bytes per second; 0 when unlimited
  double PricePerMinute = 0;
};

struct RoomMember {
  std::string Username;
  std::string VirtualIP;
};

// A room found by its invite token, before joining.
struct RoomInvite {
  std::string ID;
  std::string Name;
  std::string Owner;
  int64_t Members = 0;  // how many have joined, the owner included
  std::string DeepLink;
};

// An invitation of the signed-in user into someone's room.
struct Invitation {
  std::string ID;
  std::string RoomID;
  std::string RoomName;
  std::string InviterName;
};

// A relay node a room can be moved to.
struct Node {
  std::string ID;
  std::string Name;
  std::string Location;
  std::string PingURL;
};

struct Tariff {
  std::string ID;
  std::string Name;
  int64_t MaxPeers = 0;
  int64_t BandwidthBps = 0;
  double PricePerMinute = 0;
};

// One entry of the balance history.
struct Transaction {
  std::string ID;
  std::string Type;   // "credit" or "debit"
  double Amount = 0;  // positive in both cases
  std::string Description;
  std::string CreatedAt;  // RFC 3339
};

// One entry of the friends list.
struct Friend {
  std::string ID;
  std::string Name;
  bool IsGuest = false;
  bool Online = false;
};

// A friend request the user has received.
struct FriendRequest {
  std::string ID;
  std::string FromID;
  std::string FromName;
  std::string CreatedAt;
};

using RoomPtr = std::shared_ptr<Room>;
using RoomMemberPtr = std::shared_ptr<RoomMember>;
using RoomInvitePtr = std::shared_ptr<RoomInvite>;
using InvitationPtr = std::shared_ptr<Invitation>;
using NodePtr = std::shared_ptr<Node>;
using TariffPtr = std::shared_ptr<Tariff>;

}  // namespace torvik::api
