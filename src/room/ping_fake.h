#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync.h"
#include "room/ping.h"

namespace torvik::room {

// A pinger for tests: answers from a table (an unknown address times out) and records
// every address it was asked for. While held, pings wait until Release or until their
// context ends (then they time out).
class FakePinger final : public Pinger {
 public:
  void SetResult(const std::string& address, PingResult result) {
    std::lock_guard lock(mu_);
    results_[address] = std::move(result);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    release_ = std::make_shared<Event>();
  }
  void Release() {
    std::shared_ptr<Event> release;
    {
      std::lock_guard lock(mu_);
      release = release_;
    }
    if (release) release->Set();
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Awaitable<PingResult> Ping(Context ctx, std::string address) override {
    std::shared_ptr<Event> release;
    PingResult result{"timeout", "no reply"};
    {
      std::lock_guard lock(mu_);
      calls_.push_back(address);
      release = release_;
      if (auto it = results_.find(address); it != results_.end()) result = it->second;
    }
    if (release) {
      // Not folded into one condition: GCC 12 miscompiles co_await inside && and ?:.
      Error canceled = co_await release->Wait(ctx);
      if (canceled) co_return PingResult{"timeout", "canceled"};
    }
    co_return result;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, PingResult> results_;
  std::vector<std::string> calls_;
  std::shared_ptr<Event> release_;
};

}  // namespace torvik::room
