#pragma once

#include "api/records.h"
#include "base/json_writer.h"

namespace torvik::api {

// A room crosses to the interface under its field names ("ID", "Name", ... "PricePerMinute"),
// all thirteen always present.
void WriteJson(JsonWriter& w, const Room& room);
// "id", "type", "amount", "description", "created_at".
void WriteJson(JsonWriter& w, const Transaction& t);
// "id", "name", "is_guest", "online".
void WriteJson(JsonWriter& w, const Friend& r);
// "id", "from_id", "from_name", "created_at".
void WriteJson(JsonWriter& w, const FriendRequest& r);

}  // namespace torvik::api
