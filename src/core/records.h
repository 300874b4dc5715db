#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "store/config_file.h"
#include "update/update_info.h"

// The records that bound methods return to the interface and the payload of the peer events.
// Their JSON keys and key order are fixed by the interface (records_json.h).
namespace torvik::core {

// The result of a sign-in.
struct LoginResult {
  std::string UserID;
  std::string Username;
  bool IsGuest = false;
  double Balance = 0;  // at sign-in, in roubles
  std::string Token;   // session token for automatic sign-in; "" when there is none
};

// The current room.
struct RoomInfo {
  std::string ID;
  std::string Name;
  std::string InviteURL;
  std::string DeepLink;
  std::string VirtualIP;
  std::string TariffName;
  int64_t BandwidthBps = 0;  // 0 when unlimited
  double PricePerHour = 0;   // 60 × the price per minute
};

// One entry of the peer table.
struct PeerInfo {
  std::string Username;
  std::string IP;   // virtual IPv4 address
  std::string RTT;  // last round-trip time as shown to the user
  bool Online = false;
};

// What GetStatus reports.
struct AppStatus {
  bool Connected = false;   // a room session exists
  bool RoomActive = false;  // the session's room is active
  int64_t PeerCount = 0;    // the number of entries in Peers
  double Balance = 0;
  std::string HWID;
  std::string Username;  // "" when signed out
  std::vector<PeerInfo> Peers;
  bool IsOwner = false;
};

// A relay node.
struct NodeInfo {
  std::string ID;
  std::string Name;
  std::string Location;
  std::string PingURL;  // the address PingNode measures
};

// A tariff as the interface sees it (the interface's "Tariff").
struct TariffInfo {
  std::string ID;
  std::string Name;
  int64_t MaxPeers = 0;
  int64_t BandwidthBps = 0;
  double PricePerMinute = 0;
};

// What CheckUpdate reports.
using update::UpdateInfo;

// The friends records are the service's own.
using FriendInfo = api::Friend;
using api::FriendRequest;

struct InvitationInfo {
  std::string ID;
  std::string RoomID;
  std::string RoomName;
  std::string InviterName;
};

// The room an invite leads to, shown before anybody joins it.
struct InvitePreview {
  std::string Name;
  std::string Owner;
  int64_t Members = 0;
};

// The settings file's content, and what GetConfig returns.
using store::AppConfig;

// The payload of "peer:joined" and "peer:left".
struct PeerEvent {
  std::string IP;
  std::string Username;
};

}  // namespace torvik::core
