#include "pending_setups.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/clock.h"

namespace torvik::relay {
namespace {

TEST(PendingSetUpsTest, CapsEachAddressAndTheTotalAndGivesSlotsBack) {
  PendingSetUps pending(/*per_address=*/2, /*total=*/3);
  std::vector<PendingSetUps::Slot> held;
  held.push_back(pending.TryAcquire("10.0.0.1"));
  held.push_back(pending.TryAcquire("10.0.0.1"));
  EXPECT_FALSE(pending.TryAcquire("10.0.0.1"));  // the address is at its cap
  held.push_back(pending.TryAcquire("10.0.0.2"));
  EXPECT_FALSE(pending.TryAcquire("10.0.0.3"));  // the total is at its cap
  for (const auto& slot : held) EXPECT_TRUE(slot);
  EXPECT_EQ(pending.total(), 3u);

  held[0].Reset();
  held[0].Reset();  // a second reset gives nothing back twice
  EXPECT_EQ(pending.total(), 2u);
  auto moved = std::move(held[1]);  // moving keeps one place, not two
  EXPECT_EQ(pending.total(), 2u);
  EXPECT_TRUE(pending.TryAcquire("10.0.0.1"));  // and gives it back at once
  held.clear();
  EXPECT_EQ(pending.total(), 1u);
  moved.Reset();
  EXPECT_EQ(pending.total(), 0u);
}

TEST(PendingSetUpsTest, LogsARefusedAddressOnceAMinute) {
  FakeClock clock;
  PendingSetUps pending(1, 1);
  EXPECT_TRUE(pending.ShouldLogRefusal("a", clock.Now()));
  EXPECT_TRUE(pending.ShouldLogRefusal("b", clock.Now()));
  clock.Advance(std::chrono::seconds(59));
  EXPECT_FALSE(pending.ShouldLogRefusal("a", clock.Now()));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(pending.ShouldLogRefusal("a", clock.Now()));
  EXPECT_FALSE(pending.ShouldLogRefusal("a", clock.Now()));
  // Many addresses are forgotten once their minute is over, not kept for ever.
  clock.Advance(std::chrono::minutes(1));
  for (int i = 0; i < 5000; ++i) pending.ShouldLogRefusal(std::to_string(i), clock.Now());
  EXPECT_FALSE(pending.ShouldLogRefusal("4999", clock.Now()));
  EXPECT_TRUE(pending.ShouldLogRefusal("b", clock.Now() + std::chrono::minutes(1)));
}

}  // namespace
}  // namespace torvik::relay
