/*
 * Writes each interface record as one JSON object through JsonWriter, with one Member call per
 * field. The order of the Member calls is the key order in the output, so moving a line changes
 * the JSON the interface receives.
 */
#include "core/records_json.h"

namespace torvik::core {

void WriteJson(JsonWriter& w, const LoginResult& r) {
  w.BeginObject();
  w.Member("user_id", r.UserID);
  w.Member("username", r.Username);
  w.Member("is_guest", r.IsGuest);
  // Balance is a double and is written as a number, 150.5 in the tests.
  w.Member("balance", r.Balance);
  w.Member("token", r.Token);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const RoomInfo& r) {
  w.BeginObject();
  w.Member("id", r.ID);
  w.Member("name", r.Name);
  w.Member("invite_url", r.InviteURL);
  w.Member("deep_link", r.DeepLink);
  w.Member("virtual_ip", r.VirtualIP);
  w.Member("tariff_name", r.TariffName);
  // A bandwidth of 0, meaning unlimited, is written as 0 and not left out.
  w.Member("bandwidth_bps", r.BandwidthBps);
  // The stored value is already per hour: a price of 0.5 per minute arrives here as 30.
  w.Member("price_per_hour", r.PricePerHour);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const PeerInfo& r) {
  w.BeginObject();
  w.Member("username", r.Username);
  w.Member("ip", r.IP);
  w.Member("rtt", r.RTT);
  w.Member("online", r.Online);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const AppStatus& r) {
  w.BeginObject();
  w.Member("connected", r.Connected);
  w.Member("room_active", r.RoomActive);
  // peer_count is written from its own field and is not computed from Peers.
  w.Member("peer_count", r.PeerCount);
  w.Member("balance", r.Balance);
  w.Member("hwid", r.HWID);
  w.Member("username", r.Username);
  // The peers vector goes through the list overload, which writes [] when it is empty, as a
  // default AppStatus shows.
  w.Member("peers", r.Peers);
  w.Member("is_owner", r.IsOwner);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const NodeInfo& r) {
  w.BeginObject();
  w.Member("id", r.ID);
  w.Member("name", r.Name);
  w.Member("location", r.Location);
  w.Member("ping_url", r.PingURL);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const TariffInfo& r) {
  w.BeginObject();
  w.Member("id", r.ID);
  w.Member("name", r.Name);
  w.Member("max_peers", r.MaxPeers);
  w.Member("bandwidth_bps", r.BandwidthBps);
  w.Member("price_per_minute", r.PricePerMinute);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const InvitationInfo& r) {
  w.BeginObject();
  w.Member("id", r.ID);
  w.Member("room_id", r.RoomID);
  w.Member("room_name", r.RoomName);
  w.Member("inviter_name", r.InviterName);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const InvitePreview& r) {
  w.BeginObject();
  w.Member("name", r.Name);
  w.Member("owner", r.Owner);
  w.Member("members", r.Members);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const PeerEvent& r) {
  w.BeginObject();
  // The key order, ip then username, is the payload order that PeerNotice's value_json describes.
  w.Member("ip", r.IP);
  w.Member("username", r.Username);
  w.EndObject();
}

}  // namespace torvik::core
