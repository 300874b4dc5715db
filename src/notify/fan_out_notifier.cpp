#include "notify/fan_out_notifier.h"

namespace torvik::notify {

Error FanOutNotifier::Send(std::string_view title, std::string_view body) {
  Error first;
  for (const auto& notifier : notifiers_) {
    if (!notifier) continue;
    Error err = notifier->Send(title, body);
    if (err && !first) first = std::move(err);
  }
  return first;
}

}  // namespace torvik::notify
