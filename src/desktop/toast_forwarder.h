#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace torvik::desktop {

// The app's toast hook (AppEnvironment::toast), made before the desktop that shows toasts
// exists: forwards to the desktop's toasts while it has set them, and drops toasts otherwise.
// Safe from any thread.
class ToastForwarder {
 public:
  using ShowFunc = std::function<void(const std::string& title, const std::string& body)>;

  // Where toasts go from now on; null drops them. Once it returns, the previous target is not
  // called any more. `show` must return at once.
  void Set(ShowFunc show) {
    std::lock_guard lock(mu_);
    show_ = std::move(show);
  }

  void Show(const std::string& title, const std::string& body) const {
    std::lock_guard lock(mu_);
    if (show_) show_(title, body);
  }

 private:
  mutable std::mutex mu_;  // guards show_, and is held while it runs
  ShowFunc show_;
};

}  // namespace torvik::desktop
