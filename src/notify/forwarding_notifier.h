#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "notify/notifier.h"

namespace torvik::notify {

// A notifier made before the one that shows the notices exists (the desktop's toasts come
// with the window, the app before it): forwards to the target while one is set, and drops
// notices (without an error) otherwise. Safe from any thread.
class ForwardingNotifier : public Notifier {
 public:
  // Where notices go from now on; null drops them. Once it returns, the previous target is
  // not called any more.
  void Set(std::shared_ptr<Notifier> target) {
    std::lock_guard lock(mu_);
    target_ = std::move(target);
  }

  Error Send(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mu_);
    return target_ ? target_->Send(title, body) : Error();
  }

 private:
  std::mutex mu_;  // guards target_, and is held while it runs (so Set waits for a Send)
  std::shared_ptr<Notifier> target_;
};

}  // namespace torvik::notify
