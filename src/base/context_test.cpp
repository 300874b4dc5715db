/*
 * Tests contexts through their public calls: cancellation flowing down a WithCancel chain but not
 * up it, OnDone before and after the end, deadlines driven by a FakeClock, and cancellation racing
 * with registration on another thread.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace torvik {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancellingAParentEndsEveryDescendantOnce) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, unused] = Context::WithCancel(child);
  int calls = 0;
  auto registration = grandchild.OnDone([&] { ++calls; });

  EXPECT_FALSE(grandchild.Done());
  cancel_parent();
  // The second call finds err already set and returns early in End, so calls stays at 1 and the
  // error is unchanged.
  cancel_parent();
  EXPECT_TRUE(child.Err().Is(Canceled()));
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(grandchild.Err().Text(), "context canceled");
}

TEST(ContextTest, CancellingAChildLeavesTheParentRunning) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel_parent();
}

TEST(ContextTest, OnDoneAfterTheEndRunsAtOnceAndResetPreventsTheCall) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool early = false;
  auto registration = ctx.OnDone([&] { early = true; });
  registration.Reset();
  cancel();
  EXPECT_FALSE(early);

  bool late = false;
  auto done = ctx.OnDone([&] { late = true; });
  EXPECT_TRUE(late);
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, DeadlineEndsTheContextOnTheClock) {
  FakeClock clock;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), clock, 10s);
  clock.Advance(9s);
  EXPECT_FALSE(ctx.Done());
  clock.Advance(1s);
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceeded()));
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");

  auto [early, cancel_early] = Context::WithTimeout(Context::Background(), clock, 10s);
  cancel_early();
  // Cancelling ends the child, and End stops the deadline timer it holds, which removes that timer
  // from the fake clock.
  EXPECT_EQ(clock.PendingTimers(), 0u);  // the deadline timer is released with the context
  EXPECT_TRUE(early.Err().Is(Canceled()));
}

TEST(ContextTest, ConcurrentCancelAndRegistrationIsSafe) {
  // Repeated so that the cancel sometimes lands before, between and after the OnDone calls; every
  // order must give exactly four calls, made either by End or at once inside OnDone.
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<int> calls = 0;
    std::thread canceller([&, cancel = cancel] { cancel(); });
    std::vector<DoneRegistration> registrations;
    for (int i = 0; i < 4; ++i) registrations.push_back(ctx.OnDone([&] { ++calls; }));
    canceller.join();
    EXPECT_EQ(calls, 4);
  }
}

}  // namespace
}  // namespace torvik
