#pragma once

#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace torvik::service {

// The request body as one JSON object (nesting limited); otherwise an error whose text is
// meant for the user.
Result<boost::json::object> ParseBodyObject(std::string_view body);

// Reads the known members of a request body, checking each one's type. Keys match exactly;
// unknown members are ignored; an absent member or null reads as none. A member of another
// type reads as none and records an error naming it (the first one is kept).
class BodyFields {
 public:
  explicit BodyFields(const boost::json::object& object) : object_(object) {}
  std::optional<std::string> String(std::string_view key);
  std::optional<bool> Bool(std::string_view key);
  const Error& error() const { return error_; }

 private:
  void TypeError(std::string_view key, std::string_view type);
  const boost::json::object& object_;
  Error error_;
};

}  // namespace torvik::service
