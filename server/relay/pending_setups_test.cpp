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

// A connection through a trusted proxy counts in the total at once and under its client's
// address once its request names it.
TEST(PendingSetUpsTest, AttributesASlotToItsClientLater) {
  PendingSetUps pending(/*per_address=*/2, /*total=*/4);
  auto direct = pending.TryAcquire("10.0.0.1");
  std::vector<PendingSetUps::Slot> proxied;
  for (int i = 0; i < 3; ++i) proxied.push_back(pending.TryAcquireUnattributed());
  EXPECT_FALSE(pending.TryAcquireUnattributed());  // the total is at its cap
  EXPECT_FALSE(pending.TryAcquire("10.0.0.9"));
  EXPECT_EQ(pending.total(), 4u);

  EXPECT_TRUE(pending.Attribute(proxied[0], "10.0.0.1"));
  EXPECT_FALSE(pending.Attribute(proxied[1], "10.0.0.1"));  // 10.0.0.1 is at its cap
  EXPECT_FALSE(pending.Attribute(proxied[0], "10.0.0.2"));  // attributed already
  EXPECT_FALSE(pending.Attribute(direct, "10.0.0.2"));
  EXPECT_TRUE(pending.Attribute(proxied[1], "2001:db8:1:2::/64"));
  EXPECT_EQ(pending.total(), 4u);  // attributing counts nothing twice

  // Each slot gives back what it took: the unattributed one only its place in the total.
  proxied[2].Reset();
  EXPECT_EQ(pending.total(), 3u);
  EXPECT_FALSE(pending.TryAcquire("10.0.0.1"));
  proxied[0].Reset();
  EXPECT_TRUE(pending.TryAcquire("10.0.0.1"));
  direct.Reset();
  proxied.clear();
  EXPECT_EQ(pending.total(), 0u);
  auto again = pending.TryAcquire("2001:db8:1:2::/64");
  EXPECT_TRUE(again);
  EXPECT_TRUE(pending.TryAcquire("2001:db8:1:2::/64"));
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
