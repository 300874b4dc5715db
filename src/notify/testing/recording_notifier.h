#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "notify/notifier.h"

namespace torvik::notify {

// A notifier for tests: keeps every notice as "<title> | <body>". Safe from any thread.
class RecordingNotifier : public Notifier {
 public:
  Error Send(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mu_);
    notices_.push_back(std::string(title) + " | " + std::string(body));
    return Error();
  }

  std::vector<std::string> Notices() const {
    std::lock_guard lock(mu_);
    return notices_;
  }

 private:
  mutable std::mutex mu_;  // guards notices_
  std::vector<std::string> notices_;
};

}  // namespace torvik::notify
