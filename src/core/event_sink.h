#pragma once

#include <string>
#include <vector>

namespace torvik::core {

// Where the core sends the named events of the interface ("peer:joined", "peer:left",
// "tunnel:room_full", "update:progress"). Each value is one JSON text and arrives at the
// interface's handler as one argument, in order. Safe to call from any task.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(const std::string& name, const std::vector<std::string>& json_values) = 0;
};

}  // namespace torvik::core
