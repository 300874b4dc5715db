#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/sync.h"
#include "base/task.h"

namespace torvik {
namespace {

using namespace std::chrono_literals;

// Sleeps until its context ends, then notes that its locals are gone.
struct Tracked {
  std::atomic<int>* alive;
  explicit Tracked(std::atomic<int>* a) : alive(a) { ++*alive; }
  ~Tracked() { --*alive; }
};

Awaitable<void> SleepForever(Context ctx, Clock* clock, std::atomic<int>* alive) {
  Tracked tracked(alive);
  (void)co_await Sleep(ctx, clock, 1000h);
  // A little work after the wake-up: Stop must wait for it too.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(TaskGroupTest, StopEndsEveryTaskAndWaitsForItsFrame) {
  IoThreads io(2);
  FakeClock clock;
  std::atomic<int> alive{0};
  TaskGroup group(io.executor());
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(group.Spawn(SleepForever(group.context(), &clock, &alive)));
  }
  EXPECT_EQ(group.Running(), 8u);
  group.Stop();
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_EQ(alive.load(), 0);
  EXPECT_TRUE(group.context().Done());
  group.Stop();  // idempotent
}

TEST(TaskGroupTest, RefusesTasksOnceStoppedAndEndsWithItsParent) {
  IoThreads io(1);
  FakeClock clock;
  std::atomic<int> alive{0};
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  TaskGroup group(io.executor(), parent);
  ASSERT_TRUE(group.Spawn(SleepForever(group.context(), &clock, &alive)));
  cancel_parent();
  EXPECT_TRUE(group.context().Done());
  group.Stop();
  EXPECT_FALSE(group.Spawn(SleepForever(group.context(), &clock, &alive)));
  EXPECT_EQ(alive.load(), 0);
}

TEST(TaskGroupTest, ATaskDroppedWithItsLoopCountsAsEnded) {
  FakeClock clock;
  std::atomic<int> alive{0};
  auto io = std::make_unique<asio::io_context>();
  TaskGroup group(io->get_executor());
  ASSERT_TRUE(group.Spawn(SleepForever(group.context(), &clock, &alive)));
  io->poll();
  EXPECT_EQ(group.Running(), 1u);
  io.reset();  // the suspended frame goes with the loop, its sleep's timer with it
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_EQ(alive.load(), 0);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  group.Stop();  // returns: nothing is left to wait for
}

TEST(TaskGroupTest, StopAsyncWaitsWithoutBlockingTheLoop) {
  // One thread: a blocking Stop on it would never return, StopAsync does.
  asio::io_context io;
  FakeClock clock;
  std::atomic<int> alive{0};
  TaskGroup group(io.get_executor());
  ASSERT_TRUE(group.Spawn(SleepForever(group.context(), &clock, &alive)));
  bool stopped = false;
  asio::co_spawn(
      io,
      [](TaskGroup* group, bool* stopped) -> Awaitable<void> {
        co_await group->StopAsync();
        *stopped = true;
      }(&group, &stopped),
      asio::detached);
  io.run();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(alive.load(), 0);
  EXPECT_EQ(group.Running(), 0u);
}

}  // namespace
}  // namespace torvik
