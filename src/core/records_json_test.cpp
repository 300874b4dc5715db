/*
 * Checks ToJson byte for byte for every record the interface receives, including those written
 * beside the update, friends and settings records. A change of key name, key order or number
 * format therefore fails here. It also pins the empty cases: a default AppStatus, a null
 * shared_ptr written as null, and an empty list written as [].
 */
#include "core/records_json.h"

#include <gtest/gtest.h>

namespace torvik::core {
namespace {

// The AppConfig rows show that an absent telemetry value drops its key while false is written. The
// RoomInfo row shows a price per hour of 30.0 written without a decimal point.
TEST(RecordsJsonTest, KeysInTheInterfaceOrder) {
  // The positional initialisers follow each struct's field order, so reordering a struct's fields
  // changes which value lands under which key.
  const PeerInfo peer{"bob", "10.66.0.2", "12ms", true};
  // got is serialised while the array is built, and want is the exact expected text.
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {ToJson(LoginResult{"u1", "alice", false, 150.5, "tok"}),
       R"({"user_id":"u1","username":"alice","is_guest":false,"balance":150.5,"token":"tok"})"},
      {ToJson(RoomInfo{"r1", "LAN", "https://x/i/abc", "torvik://join/abc", "10.66.0.1/24", "Basic",
                       0, 30}),
       R"({"id":"r1","name":"LAN","invite_url":"https://x/i/abc","deep_link":"torvik://join/abc",)"
       R"("virtual_ip":"10.66.0.1/24","tariff_name":"Basic","bandwidth_bps":0,)"
       R"("price_per_hour":30})"},
      {ToJson(AppStatus{true, true, 1, 99.9, "hw", "alice", {peer}, true}),
       R"({"connected":true,"room_active":true,"peer_count":1,"balance":99.9,"hwid":"hw",)"
       R"("username":"alice","peers":[{"username":"bob","ip":"10.66.0.2","rtt":"12ms",)"
       R"("online":true}],"is_owner":true})"},
      {ToJson(AppStatus{}),
       R"({"connected":false,"room_active":false,"peer_count":0,"balance":0,"hwid":"",)"
       R"("username":"","peers":[],"is_owner":false})"},
      {ToJson(NodeInfo{"n1", "Frankfurt", "DE", "https://n1/ping"}),
       R"({"id":"n1","name":"Frankfurt","location":"DE","ping_url":"https://n1/ping"})"},
      {ToJson(TariffInfo{"t1", "Basic", 8, 1250000, 0.25}),
       R"({"id":"t1","name":"Basic","max_peers":8,"bandwidth_bps":1250000,)"
       R"("price_per_minute":0.25})"},
      {ToJson(UpdateInfo{true, false, "0.8.0", "https://x/setup.exe", "ab12", "fixes"}),
       R"({"has_update":true,"is_mandatory":false,"version":"0.8.0",)"
       R"("download_url":"https://x/setup.exe","sha256":"ab12","release_notes":"fixes"})"},
      {ToJson(FriendInfo{"f1", "carol", true, false}),
       R"({"id":"f1","name":"carol","is_guest":true,"online":false})"},
      {ToJson(FriendRequest{"q1", "u2", "dave", "2026-05-21T10:00:00Z"}),
       R"({"id":"q1","from_id":"u2","from_name":"dave","created_at":"2026-05-21T10:00:00Z"})"},
      {ToJson(InvitationInfo{"i1", "r1", "LAN", "erin"}),
       R"({"id":"i1","room_id":"r1","room_name":"LAN","inviter_name":"erin"})"},
      {ToJson(InvitePreview{"LAN", "erin", 3}), R"({"name":"LAN","owner":"erin","members":3})"},
      {ToJson(AppConfig{"https://x", std::nullopt}), R"({"server_url":"https://x"})"},
      {ToJson(AppConfig{"", false}), R"({"server_url":"","telemetry":false})"},
      {ToJson(PeerEvent{"10.66.0.2", "bob"}), R"({"ip":"10.66.0.2","username":"bob"})"},
      {ToJson(std::shared_ptr<RoomInfo>()), "null"},
      {ToJson(std::vector<InvitationInfo>{}), "[]"},
  };
  for (const auto& c : cases) {
    // Compares std::string with a C string by content.
    EXPECT_EQ(c.got, c.want);
  }
}

}  // namespace
}  // namespace torvik::core
