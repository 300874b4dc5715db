#include "login_throttle.h"

#include <algorithm>

namespace torvik::service {

namespace {
// Past this many logins the ones no longer blocked are forgotten, so that guessing many
// names cannot grow the table without end.
constexpr size_t kMaxEntries = 100000;
}  // namespace

std::string LoginThrottle::Key(std::string_view login) {
  std::string key(login);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

int64_t LoginThrottle::WaitSeconds(std::string_view login) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(Key(login));
  if (it == entries_.end()) return 0;
  Duration left = it->second.blocked_until - clock_.Now();
  if (left <= Duration::zero()) return 0;
  return std::chrono::ceil<std::chrono::seconds>(left).count();
}

void LoginThrottle::Failed(std::string_view login) {
  std::lock_guard lock(mu_);
  TimePoint now = clock_.Now();
  if (entries_.size() >= kMaxEntries) {
    std::erase_if(entries_, [now](const auto& item) { return item.second.blocked_until <= now; });
  }
  Entry& entry = entries_[Key(login)];
  ++entry.failures;
  if (entry.failures < kFreeFailures) return;
  int doublings = std::min(entry.failures - kFreeFailures, 20);
  Duration wait = std::min<Duration>(kFirstWait * (int64_t{1} << doublings), kMaxWait);
  entry.blocked_until = now + wait;
}

void LoginThrottle::Succeeded(std::string_view login) {
  std::lock_guard lock(mu_);
  entries_.erase(Key(login));
}

}  // namespace torvik::service
