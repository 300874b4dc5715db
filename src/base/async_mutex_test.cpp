/*
 * Drives AsyncMutex through tasks on an io_context that Drain steps, and through tasks on a
 * two-thread pool. Each LockAndHold task, described by a Locker, takes the lock, appends its name
 * to a shared order vector and holds the lock until the test wakes its release waiter. This lets a
 * test build a queue and then release the holders one by one. The order vector shows which tasks
 * got the lock, and result tells whether Lock succeeded or failed with the context's error.
 */
#include "base/async_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "base/task.h"
#include "base/testing/drain.h"

namespace torvik {
namespace {

using torvik::test::Drain;

// A task that takes the lock, notes its name in `order` and keeps the lock until `release`
// is woken. `result` says how Lock ended: "locked" or the error's text.
struct Locker {
  std::string name;
  // Woken by the test to end the hold; each Locker gets its own waiter.
  std::shared_ptr<Waiter> release = Waiter::Create();
  std::string result;
  // Set on either path, after a failed Lock or after the hold ends.
  bool finished = false;
};

Awaitable<void> LockAndHold(AsyncMutex* mutex, Context ctx, Locker* locker,
                            std::vector<std::string>* order) {
  auto guard = co_await mutex->Lock(ctx);
  if (!guard.ok()) {
    locker->result = guard.error().Text();
  } else {
    locker->result = "locked";
    order->push_back(locker->name);
    // The guard lives across this wait, so the lock stays held until release is woken.
    co_await locker->release->Wait();
  }
  locker->finished = true;
}

TEST(AsyncMutexTest, AFreeLockIsTakenAtOnceAndTryLockSeesItHeld) {
  AsyncMutex mutex;
  auto guard = RunSync(mutex.Lock(Context::Background()));
  ASSERT_TRUE(guard.ok());
  EXPECT_TRUE(mutex.Locked());
  EXPECT_TRUE(guard->Holds(mutex));
  EXPECT_FALSE(mutex.TryLock().has_value());

  auto moved = std::move(*guard);
  EXPECT_FALSE(guard->Holds(mutex));
  EXPECT_TRUE(moved.Holds(mutex));
  moved.Unlock();
  moved.Unlock();  // idempotent
  // The second Unlock does nothing, since the first cleared the guard's pointer.
  EXPECT_FALSE(mutex.Locked());

  auto again = mutex.TryLock();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(mutex.Locked());
}

TEST(AsyncMutexTest, WaitersGetTheLockInTheOrderTheyAskedAndNobodyOvertakes) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> order;
  // Draining after each spawn fixes the queue: a takes the free lock, then b, c and d queue in
  // that order.
  Locker lockers[4] = {{"a"}, {"b"}, {"c"}, {"d"}};
  for (auto& locker : lockers) {
    Spawn(io.get_executor(), LockAndHold(&mutex, Context::Background(), &locker, &order));
    Drain(io);
  }
  EXPECT_EQ(order, std::vector<std::string>{"a"});
  EXPECT_EQ(mutex.Waiting(), 3u);

  for (size_t i = 0; i < 4; ++i) {
    lockers[i].release->Wake();
    // Handed over on release: held all the time, so a newcomer cannot slip in between.
    EXPECT_FALSE(mutex.TryLock().has_value());
    Drain(io);
    // Draining lets the released task end and drop its guard, which hands the lock straight to the
    // next locker; after d the lock is free.
    EXPECT_TRUE(lockers[i].finished);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_FALSE(mutex.Locked());
  EXPECT_EQ(mutex.Waiting(), 0u);
}

TEST(AsyncMutexTest, AWaiterWhoseContextEndsLeavesTheQueueAndIsSkipped) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> order;
  Locker holder{"holder"}, quitter{"quitter"}, next{"next"};
  auto [quitter_ctx, cancel_quitter] = Context::WithCancel(Context::Background());
  Spawn(io.get_executor(), LockAndHold(&mutex, Context::Background(), &holder, &order));
  Spawn(io.get_executor(), LockAndHold(&mutex, quitter_ctx, &quitter, &order));
  Spawn(io.get_executor(), LockAndHold(&mutex, Context::Background(), &next, &order));
  Drain(io);
  ASSERT_EQ(mutex.Waiting(), 2u);

  // The quitter's wait ends with the context's error, and it removes its own ticket, so only next
  // stays queued.
  cancel_quitter();
  Drain(io);
  EXPECT_TRUE(quitter.finished);
  EXPECT_EQ(quitter.result, "context canceled");
  EXPECT_EQ(mutex.Waiting(), 1u);

  holder.release->Wake();
  Drain(io);
  EXPECT_EQ(order, (std::vector<std::string>{"holder", "next"}));
  next.release->Wake();
  Drain(io);
  EXPECT_FALSE(mutex.Locked());
}

TEST(AsyncMutexTest, AGrantThatCrossesTheEndOfTheContextIsPassedOn) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<std::string> order;
  Locker holder{"holder"}, quitter{"quitter"}, next{"next"};
  auto [quitter_ctx, cancel_quitter] = Context::WithCancel(Context::Background());
  Spawn(io.get_executor(), LockAndHold(&mutex, Context::Background(), &holder, &order));
  Spawn(io.get_executor(), LockAndHold(&mutex, quitter_ctx, &quitter, &order));
  Spawn(io.get_executor(), LockAndHold(&mutex, Context::Background(), &next, &order));
  Drain(io);

  // The lock goes to the quitter, whose context ends before it has run again.
  holder.release->Wake();
  // Both steps happen before any drain. The quitter's ticket is already granted when its wait ends
  // with the cancel error, so Lock passes the lock on to next through Unlock.
  cancel_quitter();
  Drain(io);
  EXPECT_EQ(quitter.result, "context canceled");
  EXPECT_EQ(order, (std::vector<std::string>{"holder", "next"}));
  next.release->Wake();
  Drain(io);
  EXPECT_FALSE(mutex.Locked());
  EXPECT_EQ(mutex.Waiting(), 0u);
}

TEST(AsyncMutexTest, AnEndedContextGetsNoLockEvenWhenItIsFree) {
  AsyncMutex mutex;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // Lock checks ctx.Done() before it looks at locked_, so even a free mutex is left untouched.
  auto guard = RunSync(mutex.Lock(ctx));
  EXPECT_EQ(guard.error().Text(), "context canceled");
  EXPECT_FALSE(mutex.Locked());
}

// Tasks on two threads that each keep the lock across a suspension: never two inside.
Awaitable<void> CountInside(AsyncMutex* mutex, std::atomic<int>* inside, std::atomic<int>* most,
                            int* total) {
  for (int i = 0; i < 50; ++i) {
    auto guard = co_await mutex->Lock(Context::Background());
    int now = ++*inside;
    int seen = most->load();
    // Raises most to the highest number of tasks seen inside at once. A failed
    // compare_exchange_weak reloads seen, and the loop stops once most is at least now.
    while (now > seen && !most->compare_exchange_weak(seen, now)) {
    }
    // Suspends with the guard held, so tasks on either thread can run meanwhile; only the mutex
    // keeps them out of this section.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ++*total;  // unsynchronised on purpose: the mutex is the only guard
    --*inside;
  }
}

TEST(AsyncMutexTest, HoldsAcrossSuspensionsOnSeveralThreads) {
  AsyncMutex mutex;
  std::atomic<int> inside{0}, most{0};
  int total = 0;
  {
    IoThreads io(2);
    std::vector<std::future<void>> done;
    for (int t = 0; t < 8; ++t) {
      auto promise = std::make_shared<std::promise<void>>();
      done.push_back(promise->get_future());
      SpawnThen<int>(
          io.executor(),
          [](AsyncMutex* m, std::atomic<int>* in, std::atomic<int>* mo, int* to) -> Awaitable<int> {
            co_await CountInside(m, in, mo, to);
            co_return 0;
          }(&mutex, &inside, &most, &total),
          [promise](int) { promise->set_value(); });
    }
    for (auto& f : done) f.wait();
  }
  // Eight tasks of 50 rounds each; a lost update on the plain int would show here.
  EXPECT_EQ(total, 8 * 50);
  EXPECT_EQ(most.load(), 1);
  EXPECT_FALSE(mutex.Locked());
}

}  // namespace
}  // namespace torvik
