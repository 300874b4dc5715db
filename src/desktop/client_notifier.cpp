/*
 * Gives the client's notifier: the log alone when toasts is null, otherwise a fan-out that sends
 * to the log and then to the toasts.
 */
#include "desktop/client_notifier.h"

#include <vector>

#include "notify/fan_out_notifier.h"

namespace torvik::desktop {

std::shared_ptr<notify::Notifier> ClientNotifier(std::shared_ptr<notify::Notifier> log,
                                                 std::shared_ptr<notify::Notifier> toasts) {
  if (!toasts) return log;
  return std::make_shared<notify::FanOutNotifier>(
      std::vector<std::shared_ptr<notify::Notifier>>{std::move(log), std::move(toasts)});
}

}  // namespace torvik::desktop
