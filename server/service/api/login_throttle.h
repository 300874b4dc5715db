#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"

namespace torvik::service {

// Slows down password guessing per account: after kFreeFailures failed sign-ins in a row
// the key is refused for a while, twice as long after each further failure, up to kMaxWait.
// A key names an account (see KeyFor), so that its name and its e-mail count as one.
//
// A try is reserved before the password is checked (Acquire) and counts as a failure from
// then on, so that guesses sent in parallel cannot all get past the count before any of them
// fails; a success forgives it and every earlier failure (Succeeded).
//
// Kept in memory in shards, each a map with a least-recently-used list and a cap: a full
// shard forgets its least recently used key in constant time, so guessing with ever new
// names neither grows the memory nor makes anyone wait on a scan. Safe from any thread.
class LoginThrottle {
 public:
  static constexpr int kFreeFailures = 5;
  static constexpr Duration kFirstWait = std::chrono::seconds(30);
  static constexpr Duration kMaxWait = std::chrono::minutes(15);
  static constexpr size_t kDefaultMaxKeys = 100000;

  // `max_keys`: how many keys are remembered at most, in all shards together.
  explicit LoginThrottle(Clock& clock, size_t max_keys = kDefaultMaxKeys);

  // The key of a sign-in: the account's id when the login names one, else the login
  // itself in lower case (the look-up ignores ASCII letter case too).
  static std::string KeyFor(std::string_view account_id, std::string_view login);

  struct Ticket {
    // Whole seconds (rounded up) until the key may try again; 0 when this try may go on,
    // and then it has been counted as a failure already.
    int64_t wait_seconds = 0;
    bool admitted() const { return wait_seconds == 0; }
  };
  Ticket Acquire(std::string_view key);
  // The try turned out right: forgets the key's failures.
  void Succeeded(std::string_view key);

  // How many keys are remembered now (for tests).
  size_t Size();

 private:
  struct Entry {
    std::string key;
    int failures = 0;
    TimePoint blocked_until{};
  };
  struct Shard {
    std::mutex mu;            // guards what follows
    std::list<Entry> recent;  // the most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index;  // into `recent`
  };
  static constexpr size_t kShards = 16;

  Shard& ShardOf(std::string_view key);

  Clock& clock_;
  const size_t per_shard_;
  std::array<Shard, kShards> shards_;
};

}  // namespace torvik::service
