#pragma once

#include "api/records.h"
#include "base/json_writer.h"

namespace torvik::api {

// A room crosses to the interface under its field names ("ID", "Name", ... "PricePerMinute"),
// all thirteen always present.
void WriteJson(JsonWriter& w, const Room& room);
// "id", "type", "amount", "description", "created_at".
void WriteJson(JsonWriter& w, const Transaction& t);

}  // namespace torvik::api
