#include "token_bucket.h"

#include <algorithm>
#include <chrono>

namespace torvik::relay {

TokenBucket::TokenBucket(int64_t rate, const Clock& clock)
    : rate_(rate),
      burst_(rate <= 0 ? 0 : std::max(kMinBurstBytes, rate / 4)),
      clock_(clock),
      credit_(Credit{burst_} * kNanosPerSecond),
      last_(clock.Now()) {}

bool TokenBucket::Take(size_t bytes) {
  if (unlimited()) return true;
  const Credit full = Credit{burst_} * kNanosPerSecond;
  TimePoint now = clock_.Now();
  if (now > last_) {
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count();
    // Past the time to fill the bucket, it is full; the cap also keeps the product in range.
    Credit fill_nanos = full / rate_ + 1;
    credit_ = elapsed >= fill_nanos ? full : std::min(full, credit_ + Credit{elapsed} * rate_);
    last_ = now;
  }
  Credit cost = Credit{static_cast<int64_t>(std::min<size_t>(bytes, INT64_MAX))} * kNanosPerSecond;
  if (cost > credit_) return false;
  credit_ -= cost;
  return true;
}

}  // namespace torvik::relay
