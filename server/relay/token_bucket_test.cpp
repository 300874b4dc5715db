#include "token_bucket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace torvik::relay {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Takes `packet`-byte packets until one is refused; how many bytes passed.
int64_t Drain(TokenBucket& bucket, size_t packet) {
  int64_t taken = 0;
  while (bucket.Take(packet)) taken += static_cast<int64_t>(packet);
  return taken;
}

TEST(TokenBucketTest, BurstIsTheLargerOf64KiBAndAQuarterSecond) {
  FakeClock clock;
  struct Case {
    int64_t rate;
    int64_t burst;
  };
  for (const Case& c : {
           Case{1000, 64 * 1024},
           Case{256 * 1024, 64 * 1024},
           Case{1'000'000, 250'000},
           Case{100'000'001, 25'000'000},
       }) {
    TokenBucket bucket(c.rate, clock);
    EXPECT_EQ(bucket.burst(), c.burst) << c.rate;
    // It starts full: exactly the burst passes at once, byte by byte as in one piece.
    EXPECT_EQ(Drain(bucket, 1), c.burst) << c.rate;
    TokenBucket whole(c.rate, clock);
    EXPECT_TRUE(whole.Take(static_cast<size_t>(c.burst))) << c.rate;
    EXPECT_FALSE(whole.Take(1)) << c.rate;
  }
}

TEST(TokenBucketTest, RefillsAtTheRateWithoutLosingFractions) {
  FakeClock clock;
  TokenBucket bucket(1000, clock);  // one byte per millisecond
  Drain(bucket, 1);
  EXPECT_FALSE(bucket.Take(1));
  clock.Advance(std::chrono::microseconds(999));
  EXPECT_FALSE(bucket.Take(1));
  clock.Advance(std::chrono::microseconds(1));
  EXPECT_TRUE(bucket.Take(1));
  EXPECT_FALSE(bucket.Take(1));
  // Many tiny steps add up exactly like one long one.
  for (int i = 0; i < 3000; ++i) clock.Advance(std::chrono::nanoseconds(333'333));
  EXPECT_EQ(Drain(bucket, 1), 999);  // 999.999 ms
  clock.Advance(std::chrono::microseconds(1));
  EXPECT_TRUE(bucket.Take(1));
}

TEST(TokenBucketTest, SteadyTrafficSettlesAtTheRate) {
  FakeClock clock;
  const int64_t rate = 2'000'000;
  TokenBucket bucket(rate, clock);
  // Offered: 10 times the rate for 10 s, in 1200-byte packets every millisecond.
  int64_t passed = 0;
  for (int ms = 0; ms < 10'000; ++ms) {
    for (int i = 0; i < 17; ++i) {
      if (bucket.Take(1200)) passed += 1200;
    }
    clock.Advance(milliseconds(1));
  }
  // The initial burst plus the rate for the 9.999 s from the first take to the last, less
  // at most one packet that did not fit.
  const int64_t due = bucket.burst() + rate * 9999 / 1000;
  EXPECT_LE(passed, due);
  EXPECT_GE(passed, due - 1200);
}

TEST(TokenBucketTest, AnIdleBucketHoldsNoMoreThanTheBurst) {
  FakeClock clock;
  TokenBucket bucket(1'000'000, clock);
  Drain(bucket, 1000);
  clock.Advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(Drain(bucket, 1000), 250'000);
}

TEST(TokenBucketTest, ZeroOrNegativeRateIsUnlimited) {
  FakeClock clock;
  for (int64_t rate : {int64_t{0}, int64_t{-5}}) {
    TokenBucket bucket(rate, clock);
    EXPECT_TRUE(bucket.unlimited());
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(bucket.Take(64 * 1024)) << rate;
    EXPECT_TRUE(bucket.Take(std::numeric_limits<size_t>::max()));
  }
}

TEST(TokenBucketTest, HugeRatesAndLongGapsDoNotOverflow) {
  FakeClock clock;
  const int64_t max = std::numeric_limits<int64_t>::max();
  TokenBucket bucket(max, clock);
  EXPECT_EQ(bucket.burst(), max / 4);
  EXPECT_TRUE(bucket.Take(static_cast<size_t>(max / 4)));
  EXPECT_FALSE(bucket.Take(1));
  clock.Advance(std::chrono::nanoseconds(1));
  // One nanosecond at the largest rate is about 9.2 GB.
  EXPECT_TRUE(bucket.Take(9'000'000'000));
  EXPECT_FALSE(bucket.Take(1'000'000'000));
  clock.Advance(seconds(1'000'000'000));
  EXPECT_TRUE(bucket.Take(static_cast<size_t>(max / 4)));
  EXPECT_FALSE(bucket.Take(std::numeric_limits<size_t>::max()));
}

}  // namespace
}  // namespace torvik::relay
