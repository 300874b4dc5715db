#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "notify/notifier.h"

namespace torvik::notify {

// Hands each notice to every one of its notifiers, in order (the log, then the desktop's
// toasts). Every notifier gets the notice even when one before it fails; Send returns the
// first failure. Safe from any thread when its notifiers are.
class FanOutNotifier : public Notifier {
 public:
  // Null entries are skipped.
  explicit FanOutNotifier(std::vector<std::shared_ptr<Notifier>> notifiers)
      : notifiers_(std::move(notifiers)) {}

  Error Send(std::string_view title, std::string_view body) override;

 private:
  const std::vector<std::shared_ptr<Notifier>> notifiers_;
};

}  // namespace torvik::notify
