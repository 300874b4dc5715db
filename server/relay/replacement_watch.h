#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"

namespace torvik::relay {

// Notices an address of a room that keeps changing hands: two clients with one token (the
// same account on two machines, say) replace each other every few seconds, since each
// reconnects as soon as it is replaced. One client that reconnects now and then replaces
// its own stale connection too, but seldom; the frequency is what tells the two apart,
// because every reconnect comes from a new source port. Safe from any thread; an entry is
// forgotten once neither its replacements nor its last warning are recent.
class ReplacementWatch {
 public:
  // This many replacements of one address within kWindow make it flap.
  static constexpr size_t kReplacements = 3;
  static constexpr Duration kWindow = std::chrono::seconds(10);
  // How often one address is warned about at most.
  static constexpr Duration kWarnInterval = std::chrono::minutes(1);
  // Addresses watched at most; beyond that, new ones are not watched until old ones expire.
  static constexpr size_t kMaxEntries = 16384;

  // `clock` must outlive the watch.
  explicit ReplacementWatch(const Clock& clock);

  // The two holders to name in a warning: the sources (host:port) of the last two
  // connections that took the address.
  struct Flapping {
    std::string previous_source;
    std::string source;
  };

  // Notes that a connection from `source` took `ip` in `room` from another one. Returns the
  // holders when this makes the address flap and it was not warned about within
  // kWarnInterval.
  std::optional<Flapping> Replaced(const std::string& room, const std::string& ip,
                                   const std::string& source);

  // The addresses remembered now.
  size_t size() const;

 private:
  struct Entry {
    // The latest replacements, oldest first, at most kReplacements: when and from where.
    std::deque<std::pair<TimePoint, std::string>> recent;
    std::optional<TimePoint> warned;
  };

  bool Expired(const Entry& entry, TimePoint now) const;
  void SweepExpired(TimePoint now);

  const Clock& clock_;
  mutable std::mutex mu_;                                         // guards everything below
  std::map<std::pair<std::string, std::string>, Entry> entries_;  // by room and address
  TimePoint last_sweep_{};
};

}  // namespace torvik::relay
