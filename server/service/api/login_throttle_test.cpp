#include "login_throttle.h"

#include <gtest/gtest.h>

namespace torvik::service {
namespace {

TEST(LoginThrottleTest, WaitsGrowAfterFiveFailuresUpToTheCap) {
  FakeClock clock;
  LoginThrottle throttle(clock);
  for (int i = 0; i < LoginThrottle::kFreeFailures - 1; ++i) {
    throttle.Failed("Alice");
    EXPECT_EQ(throttle.WaitSeconds("alice"), 0) << "after " << i + 1 << " failures";
  }
  // Each further failure, made once the wait is over, doubles the wait up to 15 minutes.
  const int64_t expected[] = {30, 60, 120, 240, 480, 900, 900};
  for (int64_t wait : expected) {
    throttle.Failed("ALICE");
    EXPECT_EQ(throttle.WaitSeconds("alice"), wait);
    clock.Advance(std::chrono::seconds(wait) - std::chrono::milliseconds(1));
    EXPECT_EQ(throttle.WaitSeconds("Alice"), 1);  // rounded up
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(throttle.WaitSeconds("alice"), 0);
  }
  // Other logins are not affected; a success forgets the failures.
  EXPECT_EQ(throttle.WaitSeconds("bob"), 0);
  throttle.Succeeded("alice");
  throttle.Failed("alice");
  EXPECT_EQ(throttle.WaitSeconds("alice"), 0);
}

}  // namespace
}  // namespace torvik::service
