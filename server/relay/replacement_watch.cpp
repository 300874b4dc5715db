/*
 * Records, per room and address, the latest kReplacements replacements with their times and
 * sources. It reports flapping when those all fall within kWindow, involve another source, and no
 * warning was given within kWarnInterval. All entries live in one map under a mutex. At most once
 * per kWindow, a call sweeps out entries that were neither replaced nor warned about recently.
 */
#include "replacement_watch.h"

#include <algorithm>
#include <iterator>

namespace torvik::relay {

ReplacementWatch::ReplacementWatch(const Clock& clock) : clock_(clock) {}

std::optional<ReplacementWatch::Flapping> ReplacementWatch::Replaced(const std::string& room,
                                                                     const std::string& ip,
                                                                     const std::string& source) {
  const TimePoint now = clock_.Now();
  std::lock_guard lock(mu_);
  // The map is walked only once per kWindow, which spreads the sweep's cost over many calls.
  if (now - last_sweep_ >= kWindow) SweepExpired(now);
  auto key = std::make_pair(room, ip);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // When the map is full, a new pair is not watched until a sweep frees room.
    if (entries_.size() >= kMaxEntries) return std::nullopt;
    it = entries_.emplace(std::move(key), Entry{}).first;
  }
  Entry& entry = it->second;
  entry.recent.emplace_back(now, source);
  if (entry.recent.size() > kReplacements) entry.recent.pop_front();

  // For example, replacements at 0, 5 and 10 s pass, since 10 is not more than kWindow.
  // Replacements at 0, 6 and 12 s do not.
  if (entry.recent.size() < kReplacements || now - entry.recent.front().first > kWindow) {
    return std::nullopt;
  }
  const bool two_sources =
      std::any_of(entry.recent.begin(), entry.recent.end(),
                  [&](const auto& replacement) { return replacement.second != source; });
  if (!two_sources) return std::nullopt;
  if (entry.warned && now - *entry.warned < kWarnInterval) return std::nullopt;
  entry.warned = now;
  // The entry before the last one is the replacement that this one displaced.
  return Flapping{std::prev(entry.recent.end(), 2)->second, source};
}

size_t ReplacementWatch::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool ReplacementWatch::Expired(const Entry& entry, TimePoint now) const {
  // An entry expires only when its last replacement is older than kWindow and no warning was given
  // within kWarnInterval.
  const bool quiet = entry.recent.empty() || now - entry.recent.back().first > kWindow;
  const bool warned_lately = entry.warned && now - *entry.warned < kWarnInterval;
  return quiet && !warned_lately;
}

void ReplacementWatch::SweepExpired(TimePoint now) {
  last_sweep_ = now;
  for (auto it = entries_.begin(); it != entries_.end();) {
    it = Expired(it->second, now) ? entries_.erase(it) : std::next(it);
  }
}

}  // namespace torvik::relay
