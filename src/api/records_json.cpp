/*
 * Writes API records as JSON objects through a JsonWriter, writing every member unconditionally,
 * so empty strings, false and zero still appear as keys. Rooms use their C++ field names as keys.
 * Transactions, friends and friend requests use lowercase snake_case keys, and a transaction's ID
 * goes out as "id".
 */
#include "api/records_json.h"

namespace torvik::api {

void WriteJson(JsonWriter& w, const Room& room) {
  w.BeginObject();
  w.Member("ID", room.ID);
  w.Member("Name", room.Name);
  w.Member("Token", room.Token);
  w.Member("Active", room.Active);
  w.Member("OwnerID", room.OwnerID);
  w.Member("IsOwner", room.IsOwner);
  w.Member("RelayURL", room.RelayURL);
  w.Member("VirtualIP", room.VirtualIP);
  w.Member("InviteURL", room.InviteURL);
  w.Member("DeepLink", room.DeepLink);
  w.Member("TariffName", room.TariffName);
  // BandwidthBps is an int64_t and PricePerMinute a double; the test expects 1250000 and 0.5 to
  // come out as bare JSON numbers.
  w.Member("BandwidthBps", room.BandwidthBps);
  w.Member("PricePerMinute", room.PricePerMinute);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Transaction& t) {
  w.BeginObject();
  w.Member("id", t.ID);
  w.Member("type", t.Type);
  w.Member("amount", t.Amount);
  w.Member("description", t.Description);
  w.Member("created_at", t.CreatedAt);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Friend& r) {
  w.BeginObject();
  w.Member("id", r.ID);
  w.Member("name", r.Name);
  w.Member("is_guest", r.IsGuest);
  w.Member("online", r.Online);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const FriendRequest& r) {
  w.BeginObject();
  w.Member("id", r.ID);
  w.Member("from_id", r.FromID);
  w.Member("from_name", r.FromName);
  w.Member("created_at", r.CreatedAt);
  w.EndObject();
}

}  // namespace torvik::api
