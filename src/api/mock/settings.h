#pragma once

#include <functional>
#include <string>

namespace torvik::api::mock {

// What the mock backend hands out that is not fixed demo data: the demo account's password
// and the relay tokens of its rooms.
struct MockSettings {
  std::string demo_password = "pebble";
  std::string demo_room_token = "sample-lan-seat-1";   // the demo room "room-1"
  std::string joined_room_token = "test-pipe-ticket";  // a room joined by invite
  std::string created_room_token = "box-slot-next";    // every created room
  // The service's https web address; invite links are this followed by "/join/<token>".
  std::string web_base_url = "https://torvik.lan";
};

// The defaults, overridden by the environment variables TORVIK_MOCK_PASSWORD,
// TORVIK_MOCK_ROOM_TOKEN, TORVIK_MOCK_JOIN_TOKEN and TORVIK_MOCK_CREATE_TOKEN. An unset or
// empty variable keeps the default.
MockSettings MockSettingsFromEnvironment();

// The same with the variables read through `lookup` (returns "" for an unset variable).
MockSettings MockSettingsFrom(const std::function<std::string(const char* name)>& lookup);

}  // namespace torvik::api::mock
