#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/event_sink.h"

namespace torvik::core {

// Records the events that reach the interface, one line each: the name, then a space and
// the value for each value ("update:progress 40"), or the bare name for an event without.
class RecordingSink : public EventSink {
 public:
  void Emit(const std::string& name, const std::vector<std::string>& values) override {
    std::lock_guard lock(mu_);
    for (const auto& value : values) events_.push_back(name + " " + value);
    if (values.empty()) events_.push_back(name);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace torvik::core
