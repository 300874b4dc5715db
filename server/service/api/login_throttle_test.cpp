#include "login_throttle.h"

#include <gtest/gtest.h>

#include <string>

namespace torvik::service {
namespace {

TEST(LoginThrottleTest, WaitsGrowAfterFiveFailuresUpToTheCap) {
  FakeClock clock;
  LoginThrottle throttle(clock);
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
    EXPECT_TRUE(throttle.Acquire("k").admitted()) << "try " << i + 1;
  }
  // Each further try, made once the wait is over, doubles the wait up to 15 minutes.
  const int64_t expected[] = {30, 60, 120, 240, 480, 900, 900};
  for (int64_t wait : expected) {
    EXPECT_EQ(throttle.Acquire("k").wait_seconds, wait);
    clock.Advance(std::chrono::seconds(wait) - std::chrono::milliseconds(1));
    EXPECT_EQ(throttle.Acquire("k").wait_seconds, 1);  // rounded up; a refusal does not count
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(throttle.Acquire("k").admitted());
  }
  EXPECT_TRUE(throttle.Acquire("other").admitted());  // other keys are not held up
}

// A try counts from the moment it is reserved: tries whose passwords are still being
// checked use up the free ones, so parallel guesses cannot outrun the count.
TEST(LoginThrottleTest, ReservedTriesCountUntilASuccessForgivesThem) {
  FakeClock clock;
  LoginThrottle throttle(clock);
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
    ASSERT_TRUE(throttle.Acquire("k").admitted());
  }
  EXPECT_EQ(throttle.Acquire("k").wait_seconds, 30);
  // One of the reserved tries was right: the key starts anew.
  throttle.Succeeded("k");
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
    EXPECT_TRUE(throttle.Acquire("k").admitted());
  }
  EXPECT_FALSE(throttle.Acquire("k").admitted());
  throttle.Succeeded("never-seen");  // nothing to forget
}

TEST(LoginThrottleTest, KeysNameTheAccountElseTheLoginInLowerCase) {
  struct Case {
    std::string account_id, login, key;
  } cases[] = {
      {"0a1b", "Alice", "id:0a1b"},
      {"0a1b", "ALICE@example.org", "id:0a1b"},  // name and e-mail: one account, one key
      {"", "Alice@Example.ORG", "login:alice@example.org"},
      {"", "0a1b", "login:0a1b"},  // a login that reads like an id is not that account
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    EXPECT_EQ(LoginThrottle::KeyFor(c.account_id, c.login), c.key);
  }
}

// Memory stays bounded however many keys are tried; what is forgotten is what was used least
// recently, so a key under attack stays blocked while it keeps being tried.
TEST(LoginThrottleTest, ForgetsTheLeastRecentlyUsedKeysBeyondItsCap) {
  FakeClock clock;
  constexpr size_t kCap = 64;
  LoginThrottle throttle(clock, kCap);
  for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) throttle.Acquire("victim");
  for (int i = 0; i < 5000; ++i) {
    throttle.Acquire("guess-" + std::to_string(i));
    ASSERT_FALSE(throttle.Acquire("victim").admitted()) << "after " << i + 1 << " other keys";
  }
  EXPECT_LE(throttle.Size(), kCap);
  // Left alone, the key falls out like any other: a fresh start, yet memory stays bounded.
  for (int i = 0; i < 5000; ++i) throttle.Acquire("more-" + std::to_string(i));
  EXPECT_TRUE(throttle.Acquire("victim").admitted());
  EXPECT_LE(throttle.Size(), kCap);
}

}  // namespace
}  // namespace torvik::service
