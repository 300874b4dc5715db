/*
 * Tests Deadlines with a FakeClock and a one-second tick. An armed entry acts once when its limit
 * has passed, and can be armed again; a disarmed or dropped entry never acts; Stop leaves no timer
 * pending.
 */
#include "deadlines.h"

#include <gtest/gtest.h>

namespace torvik::service {
namespace {

using std::chrono::seconds;

TEST(DeadlinesTest, AnArmedLimitActsOnceAtTheFirstSweepAfterItEnds) {
  FakeClock clock;
  Deadlines deadlines(&clock, seconds(1));
  int expired = 0, disarmed_expired = 0;
  auto entry = deadlines.Add([&] { ++expired; });
  auto disarmed = deadlines.Add([&] { ++disarmed_expired; });
  entry->Arm(seconds(30));
  disarmed->Arm(seconds(30));
  disarmed->Disarm();
  EXPECT_EQ(deadlines.Armed(), 1u);

  // At 29 s the due time is still ahead; the sweep at 30 s sees due <= now and acts.
  clock.Advance(seconds(29));
  EXPECT_EQ(expired, 0);
  clock.Advance(seconds(1));
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(deadlines.Armed(), 0u);  // spent: it acts once
  clock.Advance(seconds(60));
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(disarmed_expired, 0);

  // Armed again, for the connection's next step.
  entry->Arm(seconds(5));
  clock.Advance(seconds(5));
  EXPECT_EQ(expired, 2);
}

TEST(DeadlinesTest, DroppedEntriesAndAStoppedSweepActNoMore) {
  FakeClock clock;
  Deadlines deadlines(&clock, seconds(1));
  int expired = 0;
  auto dropped = deadlines.Add([&] { ++expired; });
  dropped->Arm(seconds(1));
  // Resetting the only shared_ptr leaves the sweep a dead weak_ptr, which it erases instead of
  // acting on.
  dropped.reset();
  auto kept = deadlines.Add([&] { ++expired; });
  kept->Arm(seconds(2));
  clock.Advance(seconds(1));
  EXPECT_EQ(expired, 0);
  // Stopped before kept's due time at 2 s, so its action never runs, however far the clock moves.
  deadlines.Stop();
  clock.Advance(seconds(10));
  EXPECT_EQ(expired, 0);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace torvik::service
