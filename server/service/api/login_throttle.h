#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"

namespace torvik::service {

// Slows down password guessing per login: after kFreeFailures failed sign-ins in a row
// the login is refused for a while, twice as long after each further failure, up to
// kMaxWait. Kept in memory, keyed by the login in lower case; a success forgets it.
// Safe from any thread.
class LoginThrottle {
 public:
  static constexpr int kFreeFailures = 5;
  static constexpr Duration kFirstWait = std::chrono::seconds(30);
  static constexpr Duration kMaxWait = std::chrono::minutes(15);

  explicit LoginThrottle(Clock& clock) : clock_(clock) {}

  // Whole seconds (rounded up) until `login` may try again; 0 when it may now.
  int64_t WaitSeconds(std::string_view login);
  void Failed(std::string_view login);
  void Succeeded(std::string_view login);

 private:
  struct Entry {
    int failures = 0;
    TimePoint blocked_until{};
  };
  static std::string Key(std::string_view login);

  Clock& clock_;
  std::mutex mu_;  // guards entries_
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace torvik::service
