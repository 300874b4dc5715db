/*
 * Turns a request body into a JSON object and reads typed members from it for the handlers. Any
 * body that fails to parse, or parses to something other than an object, gets the same user-facing
 * message. BodyFields keeps reading after a wrongly typed member but records only the first such
 * error.
 */
#include "request_body.h"

#include "base/format.h"
#include "base/json_read.h"

namespace torvik::service {

Result<boost::json::object> ParseBodyObject(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value value = ParseJsonLimited(body, ec);
  if (ec || !value.is_object()) return Error::New("Тело запроса должно быть JSON-объектом");
  return std::move(value.as_object());
}

std::optional<std::string> BodyFields::String(std::string_view key) {
  auto it = object_.find(key);
  // JSON null is treated the same as an absent key, so neither records an error.
  if (it == object_.end() || it->value().is_null()) return std::nullopt;
  if (!it->value().is_string()) {
    TypeError(key, "строкой");
    return std::nullopt;
  }
  // The string is copied out, so the result does not depend on the object living on.
  return std::string(it->value().get_string());
}

std::optional<bool> BodyFields::Bool(std::string_view key) {
  auto it = object_.find(key);
  if (it == object_.end() || it->value().is_null()) return std::nullopt;
  if (!it->value().is_bool()) {
    TypeError(key, "логическим значением (true или false)");
    return std::nullopt;
  }
  return it->value().get_bool();
}

void BodyFields::TypeError(std::string_view key, std::string_view type) {
  // Only the first type error is kept, so the message names the first wrong member read, in call
  // order, not the last.
  if (!error_) error_ = Errorf("Поле %q должно быть %s", key, type);
}

}  // namespace torvik::service
