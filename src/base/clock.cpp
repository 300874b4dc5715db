#include "base/clock.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>
#include <vector>

namespace torvik {
namespace {

namespace asio = boost::asio;

// Real time. Timers live on one background thread, stopped and joined on destruction.
class RealClock : public Clock {
 public:
  RealClock() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~RealClock() override {
    work_.reset();
    io_.stop();
    thread_.join();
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
        self->timer_.async_wait([self](boost::system::error_code) { self->Fire(); });
      });
    }

    bool Stop() override {
      // Waits here while the function runs on the clock thread.
      std::lock_guard lock(mu_);
      if (done_) return false;
      done_ = true;
      fn_ = nullptr;
      asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
      return true;
    }

   private:
    void Fire() {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      auto fn = std::move(fn_);
      fn();
    }

    asio::steady_timer timer_;  // used on the clock thread only
    // Held while the function runs, so that Stop can wait for it; recursive so that the
    // function may stop its own timer.
    std::recursive_mutex mu_;
    std::function<void()> fn_;  // guarded by mu_
    bool done_ = false;         // guarded by mu_: fired or stopped
  };

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace

Clock& SystemClock() {
  // Destroyed after main returns, when nothing uses it any more; its destructor joins the
  // timer thread, so that no thread outlives the process's orderly end.
  static RealClock clock;
  return clock;
}

class FakeClock::Timer : public ClockTimer {
 public:
  Timer(FakeClock& clock, std::function<void()> fn) : clock_(clock), fn_(std::move(fn)) {}

  bool Stop() override {
    std::function<void()> fn;  // freed outside the clock's lock: its captures may use the clock
    std::lock_guard running(run_mu_);  // waits while Advance runs the function
    {
      std::lock_guard lock(clock_.mu_);
      if (done_) return false;
      done_ = true;
      fn = std::move(fn_);
      std::erase_if(clock_.timers_,
                    [this](const auto& entry) { return entry.second.get() == this; });
    }
    return true;
  }

 private:
  friend class FakeClock;
  FakeClock& clock_;
  // Held while the function runs (taken before clock_.mu_); recursive so that the function
  // may stop its own timer.
  std::recursive_mutex run_mu_;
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
    std::shared_ptr<Timer> timer;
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
      timer = first->second;
      timers_.erase(first);
    }
    // A Stop on another thread either comes first (and the function does not run) or waits
    // until the function has returned.
    std::lock_guard running(timer->run_mu_);
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (timer->done_) continue;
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
