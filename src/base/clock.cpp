#include "base/clock.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>
#include <vector>

namespace torvik {
namespace {

namespace asio = boost::asio;

// Real time. Timers live on one background thread that runs for the life of the process.
class RealClock : public Clock {
 public:
  RealClock() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    thread_.detach();
  }

  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }

  std::shared_ptr<ClockTimer> AfterFunc(Duration delay, std::function<void()> fn) override {
    auto timer = std::make_shared<Timer>(io_, std::move(fn));
    timer->Start(delay);
    return timer;
  }

 private:
  class Timer : public ClockTimer, public std::enable_shared_from_this<Timer> {
   public:
    Timer(asio::io_context& io, std::function<void()> fn) : timer_(io), fn_(std::move(fn)) {}

    void Start(Duration delay) {
      // The timer object is only touched on the clock thread.
      asio::post(timer_.get_executor(), [self = shared_from_this(), delay] {
        self->timer_.expires_after(delay);
        self->timer_.async_wait([self](boost::system::error_code) {
          if (!self->claimed_.exchange(true)) self->fn_();
          self->fn_ = nullptr;
        });
      });
    }

    bool Stop() override {
      if (claimed_.exchange(true)) return false;
      asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
      return true;
    }

   private:
    asio::steady_timer timer_;
    std::function<void()> fn_;
    std::atomic<bool> claimed_{false};  // set by whoever first fires or stops the timer
  };

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace

Clock& SystemClock() {
  // Never destroyed: its thread may serve timers until the process exits.
  static RealClock* clock = new RealClock();
  return *clock;
}

class FakeClock::Timer : public ClockTimer {
 public:
  Timer(FakeClock& clock, std::function<void()> fn) : clock_(clock), fn_(std::move(fn)) {}

  bool Stop() override {
    std::lock_guard lock(clock_.mu_);
    if (done_) return false;
    done_ = true;
    fn_ = nullptr;
    std::erase_if(clock_.timers_, [this](const auto& entry) { return entry.second.get() == this; });
    return true;
  }

 private:
  friend class FakeClock;
  FakeClock& clock_;
  std::function<void()> fn_;  // guarded by clock_.mu_
  bool done_ = false;         // guarded by clock_.mu_
};

FakeClock::FakeClock()
    : now_(TimePoint(std::chrono::hours(1000))),
      wall_(WallTime(std::chrono::seconds(1'780'000'000))) {}

TimePoint FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

WallTime FakeClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wall_;
}

std::shared_ptr<ClockTimer> FakeClock::AfterFunc(Duration delay, std::function<void()> fn) {
  auto timer = std::make_shared<Timer>(*this, std::move(fn));
  std::lock_guard lock(mu_);
  timers_.emplace(std::make_pair(now_ + std::max(delay, Duration::zero()), next_seq_++), timer);
  return timer;
}

void FakeClock::Advance(Duration d) {
  TimePoint target;
  {
    std::lock_guard lock(mu_);
    target = now_ + d;
  }
  // Fire due timers one at a time, in deadline order, with the clock showing each
  // timer's deadline while it runs; a timer may schedule new ones.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      auto first = timers_.begin();
      if (first == timers_.end() || first->first.first > target) {
        wall_ += std::chrono::duration_cast<WallTime::duration>(target - now_);
        now_ = target;
        return;
      }
      auto deadline = first->first.first;
      if (deadline > now_) {
        wall_ += std::chrono::duration_cast<WallTime::duration>(deadline - now_);
        now_ = deadline;
      }
      auto timer = first->second;
      timers_.erase(first);
      timer->done_ = true;
      fn = std::move(timer->fn_);
    }
    if (fn) fn();
  }
}

void FakeClock::SetWallTime(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

size_t FakeClock::PendingTimers() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

}  // namespace torvik
