#pragma once

#include "api/records_json.h"
#include "base/json_writer.h"
#include "core/records.h"

// Each record is one JSON object with its keys in the order the interface expects; lists are
// [] when empty.
namespace torvik::core {

void WriteJson(JsonWriter& w, const LoginResult& r);
void WriteJson(JsonWriter& w, const RoomInfo& r);
void WriteJson(JsonWriter& w, const PeerInfo& r);
void WriteJson(JsonWriter& w, const AppStatus& r);
void WriteJson(JsonWriter& w, const NodeInfo& r);
void WriteJson(JsonWriter& w, const TariffInfo& r);
void WriteJson(JsonWriter& w, const InvitationInfo& r);
void WriteJson(JsonWriter& w, const InvitePreview& r);
// UpdateInfo's and AppConfig's WriteJson live beside their records (update/update_info.h,
// store/config_file.h), the friends records' with the service's (api/records_json.h).
// "ip", then "username".
void WriteJson(JsonWriter& w, const PeerEvent& r);

}  // namespace torvik::core
