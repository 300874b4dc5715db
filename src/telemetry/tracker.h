#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>

namespace torvik::telemetry {

// An attribute value: a text or a whole number.
using AttrValue = std::variant<std::string, int64_t>;
// Attributes of one event; written with keys in ascending order.
using Attrs = std::map<std::string, AttrValue>;

// Where subsystems record telemetry events. Recording never blocks for longer than an
// append under a lock and never fails.
class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual void Track(const std::string& name, const Attrs& attrs = {}) = 0;
};

}  // namespace torvik::telemetry
