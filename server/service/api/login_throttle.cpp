/*
 * Counts failed sign-ins per key in 16 shards, each behind its own mutex. Each shard pairs a
 * recency list with a map whose string_view keys point into the list's own entries. Acquire finds
 * or inserts the key and moves it to the front. While blocked_until lies ahead it refuses;
 * otherwise it counts the try as a failure and sets the next block. Succeeded drops the entry
 * outright. A full shard evicts its list's tail before inserting, so no shard holds more than
 * per_shard_ keys.
 */
#include "login_throttle.h"

#include <algorithm>
#include <functional>

namespace torvik::service {

// The cap is split evenly over the shards, rounded down but never below one: 100000 gives 6250 per
// shard, while a max_keys of 10 still gives 1 per shard, 16 keys in all.
LoginThrottle::LoginThrottle(Clock& clock, size_t max_keys)
    : clock_(clock), per_shard_(std::max<size_t>(1, max_keys / kShards)) {}

std::string LoginThrottle::KeyFor(std::string_view account_id, std::string_view login) {
  // The prefixes keep a login that happens to be some account's id from sharing its key.
  if (!account_id.empty()) return "id:" + std::string(account_id);
  std::string key = "login:" + std::string(login);
  // Only ASCII A–Z are folded; bytes of other letters pass unchanged.
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

LoginThrottle::Shard& LoginThrottle::ShardOf(std::string_view key) {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

LoginThrottle::Ticket LoginThrottle::Acquire(std::string_view key) {
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  TimePoint now = clock_.Now();
  auto found = shard.index.find(key);
  if (found == shard.index.end()) {
    if (shard.recent.size() >= per_shard_) {
      // The map entry is erased first because its key views the string inside the back entry,
      // which pop_back destroys.
      shard.index.erase(shard.recent.back().key);
      shard.recent.pop_back();
    }
    shard.recent.push_front(Entry{.key = std::string(key)});
    // The map's key views the entry's own string, which a list node never moves.
    found = shard.index.emplace(shard.recent.front().key, shard.recent.begin()).first;
  } else {
    // splice relinks the node without copying, so the map's iterator and key view stay valid.
    shard.recent.splice(shard.recent.begin(), shard.recent, found->second);
  }
  Entry& entry = *found->second;
  Duration left = entry.blocked_until - now;
  if (left > Duration::zero()) {
    // Rounding up keeps a wait of 1 ms from reading as 0, which would mean admitted.
    return Ticket{std::chrono::ceil<std::chrono::seconds>(left).count()};
  }
  // Only admitted tries reach here; a refusal returned above without counting.
  ++entry.failures;
  if (entry.failures >= kFreeFailures) {
    // failures 5 gives 30 s, 6 gives 60 s and 9 gives 480 s, while 10 would give 960 s and is
    // clamped to 900. The cap of 20 keeps the shift from overflowing.
    int doublings = std::min(entry.failures - kFreeFailures, 20);
    entry.blocked_until =
        now + std::min<Duration>(kFirstWait * (int64_t{1} << doublings), kMaxWait);
  }
  return Ticket{};
}

void LoginThrottle::Succeeded(std::string_view key) {
  Shard& shard = ShardOf(key);
  std::lock_guard lock(shard.mu);
  auto found = shard.index.find(key);
  if (found == shard.index.end()) return;
  auto entry = found->second;
  shard.index.erase(found);
  shard.recent.erase(entry);
}

size_t LoginThrottle::Size() {
  size_t total = 0;
  for (Shard& shard : shards_) {
    std::lock_guard lock(shard.mu);
    total += shard.recent.size();
  }
  return total;
}

}  // namespace torvik::service
