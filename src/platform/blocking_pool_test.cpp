#include "platform/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "base/task.h"

namespace torvik::platform {
namespace {

// A gate that jobs wait at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(RunBlockingTest, GivesBackWhatTheFunctionReturned) {
  BlockingPool pool;
  const auto caller = std::this_thread::get_id();
  Result<int> value = RunSync(RunBlocking(&pool, Context::Background(), [] { return 42; }));
  Result<std::string> result = RunSync(RunBlocking(
      &pool, Context::Background(), [] { return Result<std::string>(Error::New("broken")); }));
  Error error = RunSync(RunBlocking(&pool, Context::Background(), [] { return Error(); }));
  std::thread::id ran_on;
  (void)RunSync(RunBlocking(&pool, Context::Background(), [&] {
    ran_on = std::this_thread::get_id();
    return 0;
  }));

  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 42);
  EXPECT_EQ(result.error().Text(), "broken");
  EXPECT_FALSE(error);
  EXPECT_NE(ran_on, caller);
}

TEST(RunBlockingTest, AnEndedContextReturnsAtOnceWhileTheWorkGoesOn) {
  BlockingPool pool;
  Gate gate;
  std::latch started(1);
  std::atomic<bool> finished{false};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller;
  Result<int> result =
      RunSync([](BlockingPool* pool, Gate* gate, std::latch* started, std::atomic<bool>* finished,
                 Context ctx, CancelFunc cancel, std::thread* canceller) -> Awaitable<Result<int>> {
        auto call = RunBlocking(pool, ctx, [gate, started, finished] {
          started->count_down();
          gate->Wait();
          finished->store(true);
          return 1;
        });
        // Cancel only once the job runs: Stop drops jobs that still wait for a thread.
        *canceller = std::thread([started, cancel] {
          started->wait();
          cancel();
        });
        co_return co_await std::move(call);
      }(&pool, &gate, &started, &finished, ctx, cancel, &canceller));
  canceller.join();

  EXPECT_EQ(result.error(), Canceled());
  EXPECT_FALSE(finished.load());
  gate.Open();
  pool.Stop();  // waits for the running job
  EXPECT_TRUE(finished.load());
}

TEST(BlockingPoolTest, RunsAtMostItsThreadsAtOnceAndRefusesWhatDoesNotFit) {
  BlockingPool pool(/*threads=*/2, /*queued=*/3);
  Gate gate;
  std::atomic<int> running{0}, most{0}, done{0};
  std::latch both_started(2);
  std::latch all_done(5);
  auto job = [&](bool run) {
    if (!run) return;
    const int now = ++running;
    int seen = most.load();  // raised to `now` unless another job raised it further
    while (seen < now && !most.compare_exchange_weak(seen, now)) continue;
    if (now <= 2) both_started.count_down();
    gate.Wait();
    --running;
    ++done;
    all_done.count_down();
  };
  // Two run, three wait: queued jobs only count once they are in the queue, so wait until
  // both threads hold one before filling it.
  ASSERT_FALSE(pool.Post(job));
  ASSERT_FALSE(pool.Post(job));
  both_started.wait();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(pool.Post(job)) << i;
  EXPECT_EQ(pool.Post(job), BlockingPoolFull());

  gate.Open();
  all_done.wait();  // Stop would drop the jobs that still wait
  pool.Stop();
  EXPECT_EQ(done.load(), 5);
  EXPECT_EQ(most.load(), 2);
}

TEST(BlockingPoolTest, StopDropsWaitingWorkAndRefusesNewWork) {
  auto pool = std::make_unique<BlockingPool>(/*threads=*/1, /*queued=*/8);
  Gate gate;
  std::latch started(1);
  std::atomic<int> ran{0}, dropped{0};
  ASSERT_FALSE(pool->Post([&](bool run) {
    started.count_down();
    gate.Wait();
    if (run) ++ran;
  }));
  started.wait();
  // Stop drops these before it waits for the running job; the first one it drops lets that
  // job finish.
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(pool->Post([&](bool run) {
      ++(run ? ran : dropped);
      gate.Open();
    }));
  }

  pool->Stop();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(dropped.load(), 3);
  EXPECT_EQ(pool->Post([](bool) {}), BlockingPoolStopped());
  pool->Stop();  // idempotent

  // A task waiting for dropped work hears of it.
  BlockingPool stopped;
  stopped.Stop();
  Result<int> refused = RunSync(RunBlocking(&stopped, Context::Background(), [] { return 1; }));
  EXPECT_EQ(refused.error(), BlockingPoolStopped());
}

}  // namespace
}  // namespace torvik::platform
