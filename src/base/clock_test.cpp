#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace torvik {
namespace {

using namespace std::chrono_literals;

// Each clock with a way to make a timer set for `kDelay` fire on a thread other than the
// test's: the real clock's own thread, or a thread that advances the fake clock.
constexpr Duration kDelay = 1s;

struct ClockCase {
  const char* name;
  std::function<std::unique_ptr<FakeClock>()> make_fake;  // null: the system clock
};

class Fixture {
 public:
  explicit Fixture(const ClockCase& c) : fake_(c.make_fake ? c.make_fake() : nullptr) {}
  ~Fixture() {
    if (advancer_.joinable()) advancer_.join();
  }
  Clock& clock() { return fake_ ? *fake_ : SystemClock(); }
  // Real time: the delay is short; fake time: another thread advances past it.
  std::shared_ptr<ClockTimer> Schedule(std::function<void()> fn) {
    if (!fake_) return SystemClock().AfterFunc(1ms, std::move(fn));
    auto timer = fake_->AfterFunc(kDelay, std::move(fn));
    advancer_ = std::thread([this] { fake_->Advance(kDelay); });
    return timer;
  }

 private:
  std::unique_ptr<FakeClock> fake_;
  std::thread advancer_;
};

const std::vector<ClockCase> kClocks = {
    {"system clock", nullptr},
    {"fake clock", [] { return std::make_unique<FakeClock>(); }},
};

TEST(ClockTimerTest, StopWaitsForAFunctionRunningOnAnotherThread) {
  for (const auto& c : kClocks) {
    SCOPED_TRACE(c.name);
    Fixture fixture(c);
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<bool> finished{false};
    int runs = 0;
    auto timer = fixture.Schedule([&, released] {
      ++runs;
      entered.set_value();
      released.wait();
      finished = true;
    });
    entered.get_future().wait();
    std::promise<void> stopping;
    bool finished_when_stop_returned = false;
    bool prevented = true;
    std::thread stopper([&] {
      stopping.set_value();
      prevented = timer->Stop();
      finished_when_stop_returned = finished.load();
    });
    stopping.get_future().wait();
    release.set_value();
    stopper.join();
    EXPECT_TRUE(finished_when_stop_returned);
    EXPECT_FALSE(prevented);
    EXPECT_EQ(runs, 1);
  }
}

TEST(ClockTimerTest, AFunctionMayStopItsOwnTimer) {
  for (const auto& c : kClocks) {
    SCOPED_TRACE(c.name);
    Fixture fixture(c);
    std::promise<std::shared_ptr<ClockTimer>> own;
    auto own_timer = own.get_future().share();
    std::promise<bool> stopped;
    auto timer = fixture.Schedule([&, own_timer] { stopped.set_value(own_timer.get()->Stop()); });
    own.set_value(timer);
    EXPECT_FALSE(stopped.get_future().get());  // returned at once: the run was not prevented
    EXPECT_FALSE(timer->Stop());
  }
}

TEST(ClockTimerTest, StopBeforeTheDeadlinePreventsTheCall) {
  FakeClock clock;
  int runs = 0;
  auto early = clock.AfterFunc(5s, [&] { ++runs; });
  auto late = clock.AfterFunc(10s, [&] { ++runs; });
  EXPECT_EQ(clock.PendingTimers(), 2u);
  EXPECT_TRUE(early->Stop());
  EXPECT_FALSE(early->Stop());  // idempotent
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(10s);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(late->Stop());  // fired already

  // The real clock: a timer stopped long before its deadline never runs, and is freed.
  std::atomic<bool> ran{false};
  auto held = std::make_shared<int>(0);
  auto real = SystemClock().AfterFunc(1h, [&ran, held] { ran = true; });
  EXPECT_TRUE(real->Stop());
  EXPECT_EQ(held.use_count(), 1);  // the function with its captures is gone at once
  EXPECT_FALSE(ran);
}

TEST(ScopedTimerTest, StopsItsTimerWhenItGoes) {
  FakeClock clock;
  int runs = 0;
  {
    ScopedTimer timer(clock.AfterFunc(5s, [&] { ++runs; }));
    ScopedTimer moved = std::move(timer);
    EXPECT_EQ(clock.PendingTimers(), 1u);
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(10s);
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace torvik
