#pragma once

#include <cstddef>
#include <cstdint>

#include "base/clock.h"

namespace torvik::relay {

// Holds one member to its room's bandwidth: `rate` bytes per second on average, with a burst
// of the larger of 64 KiB and a quarter second of the rate, so that a game's short bursts
// pass while bulk transfers settle at the rate. A rate of 0 (or below) means no limit.
// Not thread-safe: one connection's reader owns it.
class TokenBucket {
 public:
  static constexpr int64_t kMinBurstBytes = 64 * 1024;

  // `clock` must outlive the bucket. The bucket starts full.
  TokenBucket(int64_t rate, const Clock& clock);

  // Takes `bytes` from the bucket; false, taking nothing, when it does not hold that many.
  bool Take(size_t bytes);

  bool unlimited() const { return rate_ <= 0; }
  int64_t burst() const { return burst_; }

 private:
  // Credit is kept in byte-nanoseconds so that refills lose no fraction of a byte and even
  // the largest rates cannot overflow.
  __extension__ using Credit = __int128;
  static constexpr int64_t kNanosPerSecond = 1'000'000'000;

  const int64_t rate_;
  const int64_t burst_;
  const Clock& clock_;
  Credit credit_;
  TimePoint last_;
};

}  // namespace torvik::relay
