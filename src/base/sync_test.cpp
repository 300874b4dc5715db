/*
 * Tests the waiting primitives on loops the test drives itself: a fake clock moves time by hand
 * and Drain runs only what is ready, so the state can be checked between steps. Sleep, Ticker,
 * Event and Queue are checked for when they wake, for cancellation and close, and for leaving no
 * timer or pending wake-up behind when their coroutine is destroyed mid-wait.
 */
#include "base/sync.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "base/task.h"
#include "base/testing/drain.h"

namespace torvik {
namespace {

using namespace std::chrono_literals;

// Runs a coroutine on `io` and records when it has finished.
template <class F>
std::shared_ptr<bool> Start(asio::io_context& io, F body) {
  // Shared with the coroutine, so the flag stays valid for as long as either the caller or the
  // coroutine holds it.
  auto finished = std::make_shared<bool>(false);
  asio::co_spawn(
      io,
      [body, finished]() -> Awaitable<void> {
        co_await body();
        *finished = true;
      },
      asio::detached);
  return finished;
}

using torvik::test::Drain;

TEST(SleepTest, WakesWhenTheFakeClockReachesTheDeadline) {
  asio::io_context io;
  FakeClock clock;
  Error result = Error::New("not finished");
  auto finished = Start(io, [&]() -> Awaitable<void> {
    result = co_await Sleep(Context::Background(), &clock, 10s);
  });
  Drain(io);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  // Advances 9 s of the 10 s delay: one second short, so the sleep must still be pending.
  clock.Advance(9s);
  Drain(io);
  EXPECT_FALSE(*finished);
  clock.Advance(1s);
  Drain(io);
  EXPECT_TRUE(*finished);
  EXPECT_FALSE(result);
}

TEST(SleepTest, CancellationEndsAPendingSleepAtOnce) {
  asio::io_context io;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Error result;
  auto finished = Start(io, [&, ctx = ctx]() -> Awaitable<void> {
    result = co_await Sleep(ctx, &SystemClock(), 1h);
  });
  Drain(io);
  EXPECT_FALSE(*finished);
  cancel();
  io.restart();
  io.run_for(5s);  // returns as soon as the sleep has ended
  EXPECT_TRUE(*finished);
  EXPECT_TRUE(result.Is(Canceled()));
}

// Each helper parks a coroutine on a wait that nothing in the test ends: a long sleep, an endless
// ticker, an event that is never set.
Awaitable<void> SleepLong(Clock* clock) { (void)co_await Sleep(Context::Background(), clock, 1h); }

Awaitable<void> TickForever(Ticker* ticker) {
  for (;;) (void)co_await ticker->Next(Context::Background());
}

Awaitable<void> AwaitEvent(Event* event) { (void)co_await event->Wait(Context::Background()); }

TEST(SleepTest, ACoroutineDestroyedMidWaitLeavesNoTimerAndNoWaker) {
  FakeClock clock;
  Ticker ticker(clock, 5s);
  Event never_set;
  {
    asio::io_context io;
    asio::co_spawn(io, SleepLong(&clock), asio::detached);
    asio::co_spawn(io, TickForever(&ticker), asio::detached);
    asio::co_spawn(io, AwaitEvent(&never_set), asio::detached);
    io.poll();
    // Two timers, the sleep's and the ticker's; the event wait parks on a Waiter and registers no
    // clock timer.
    EXPECT_EQ(clock.PendingTimers(), 2u);
  }  // the loop goes, and the suspended frames with it
  // Destroying the frames ran their ScopedTimer destructors, which stopped both timers.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  // Neither a timer nor the event reaches the loop that is gone (the sanitizer would tell).
  clock.Advance(2h);
  // The event's waiter list still holds that Waiter, but its wait was withdrawn with the frame, so
  // Wake finds no timer and posts nothing.
  never_set.Set();
}

TEST(SleepTest, AnAsioCancelledSleepStopsItsTimer) {
  asio::io_context io;
  FakeClock clock;
  asio::cancellation_signal signal;
  bool finished = false;
  // Sleep is spawned directly, so the asio cancellation slot, not the Context, is what ends it.
  asio::co_spawn(io, Sleep(Context::Background(), &clock, 1h),
                 asio::bind_cancellation_slot(signal.slot(),
                                              [&](std::exception_ptr, Error) { finished = true; }));
  io.poll();
  EXPECT_EQ(clock.PendingTimers(), 1u);
  // A terminal cancellation ends the parked timer wait; as the Sleep frame unwinds, its timer is
  // stopped.
  signal.emit(asio::cancellation_type::terminal);
  Drain(io);
  EXPECT_TRUE(finished);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(TickerTest, TicksEveryPeriodAndSkipsMissedTicks) {
  asio::io_context io;
  FakeClock clock;
  Ticker ticker(clock, 5s);
  int ticks = 0;
  auto finished = Start(io, [&]() -> Awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      if (!co_await ticker.Next(Context::Background())) ++ticks;
    }
  });
  Drain(io);
  clock.Advance(5s);
  Drain(io);
  EXPECT_EQ(ticks, 1);
  clock.Advance(12s);  // two periods pass while nobody waits: only one tick is owed
  Drain(io);
  // At 17 s the tick due at 10 s fires; next_ then goes to 15 s, which has already passed, so it
  // moves on to 20 s.
  EXPECT_EQ(ticks, 2);
  clock.Advance(2s);  // the next tick is at 20 s, not at once
  Drain(io);
  EXPECT_EQ(ticks, 2);
  clock.Advance(1s);
  Drain(io);
  EXPECT_EQ(ticks, 3);
  EXPECT_TRUE(*finished);
}

TEST(QueueTest, PopWaitsForPushAndPushWaitsForRoom) {
  asio::io_context io;
  Queue<int> queue(2);
  std::vector<int> popped;
  auto consumer = Start(io, [&]() -> Awaitable<void> {
    for (int i = 0; i < 4; ++i) popped.push_back(*co_await queue.Pop(Context::Background()));
  });
  Drain(io);
  EXPECT_TRUE(popped.empty());

  EXPECT_TRUE(queue.TryPush(1));
  EXPECT_TRUE(queue.TryPush(2));
  EXPECT_FALSE(queue.TryPush(3));  // full: the consumer has not run yet
  bool pushed = false;
  // The push of 3 parks as a writer until the consumer's Pop frees a slot and wakes it through
  // TakeFirst.
  auto producer = Start(io, [&]() -> Awaitable<void> {
    Error third = co_await queue.Push(Context::Background(), 3);
    Error fourth = co_await queue.Push(Context::Background(), 4);
    pushed = !third && !fourth;
  });
  io.restart();
  // run_for returns early once both coroutines have finished and the loop has no work left.
  io.run_for(5s);
  EXPECT_TRUE(*consumer);
  EXPECT_TRUE(pushed);
  EXPECT_EQ(popped, (std::vector<int>{1, 2, 3, 4}));
}

TEST(QueueTest, CancellationAndCloseEndWaitsAtOnce) {
  asio::io_context io;
  Queue<int> queue(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Error pop_error, push_error, closed_error;
  // Pop on the empty queue parks; cancel wakes it through WaitOrDone's OnDone registration.
  Start(io, [&, ctx = ctx]() -> Awaitable<void> { pop_error = (co_await queue.Pop(ctx)).error(); });
  Drain(io);
  cancel();
  Drain(io);
  EXPECT_TRUE(pop_error.Is(Canceled()));

  EXPECT_TRUE(queue.TryPush(7));
  Start(io,
        [&]() -> Awaitable<void> { push_error = co_await queue.Push(Context::Background(), 8); });
  Drain(io);
  // Close wakes the parked writer; on its retry Push sees closed_ and returns QueueClosed.
  queue.Close();
  Drain(io);
  EXPECT_TRUE(push_error.Is(QueueClosed()));
  // Values queued before Close are still delivered, then the closed error.
  Start(io, [&]() -> Awaitable<void> {
    auto first = co_await queue.Pop(Context::Background());
    EXPECT_EQ(*first, 7);
    closed_error = (co_await queue.Pop(Context::Background())).error();
  });
  io.restart();
  io.run_for(5s);
  EXPECT_TRUE(closed_error.Is(QueueClosed()));
}

TEST(EventTest, SetReleasesPresentAndFutureWaiters) {
  asio::io_context io;
  Event started;
  int released = 0;
  // Two waiters park before Set; the final Wait comes after it and must return at once.
  for (int i = 0; i < 2; ++i) {
    Start(io, [&]() -> Awaitable<void> {
      if (!co_await started.Wait(Context::Background())) ++released;
    });
  }
  Drain(io);
  EXPECT_EQ(released, 0);
  started.Set();
  Drain(io);
  EXPECT_EQ(released, 2);
  // A Wait after Set finds set_ under the lock and returns an empty error without parking.
  EXPECT_FALSE(RunSync(started.Wait(Context::Background())));
}

}  // namespace
}  // namespace torvik
