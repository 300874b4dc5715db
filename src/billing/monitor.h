#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/services.h"
#include "base/asio.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/log.h"
#include "base/task_group.h"
#include "notify/notifier.h"

namespace torvik::billing {

inline constexpr Duration kPollPeriod = std::chrono::seconds(10);
// Thresholds in roubles; a balance equal to one counts as having reached it.
inline constexpr double kWarningThreshold = 100;
inline constexpr double kCriticalThreshold = 50;

// The notices of a falling balance. Their texts are fixed: they never carry the balance.
inline constexpr std::string_view kWarningTitle = "Баланс снижается";
inline constexpr std::string_view kWarningBody =
    "Осталось 100 ₽ — рекомендуем пополнить счёт.";
inline constexpr std::string_view kCriticalTitle = "Низкий баланс";
inline constexpr std::string_view kCriticalBody =
    "Осталось 50 ₽ — пополните счёт чтобы не потерять доступ к комнате.";

struct MonitorOptions {
  // Where the notices are sent, each on a task of its own. Must be set.
  asio::any_io_executor executor;
  // The poll period.
  Clock* clock = &SystemClock();
};

// Polls the balance of one signed-in account, keeps the last known value and sends each
// threshold notice once as the balance falls: the warning at 100 ₽ and the critical notice
// at 50 ₽. Both become due again once the balance has been above 100 ₽.
//
// Balance, Run and ForcePoll are safe from any thread and may overlap; each poll's update is
// atomic. The monitor must outlive every Run and ForcePoll: its owner runs them on tasks it
// ends first (a context it cancels, a TaskGroup it stops).
class Monitor {
 public:
  // `initial_balance` is the balance that came with the sign-in. An empty `log` writes to
  // standard error instead; a null `notifier` drops the notices.
  Monitor(std::shared_ptr<api::BillingService> billing, std::shared_ptr<notify::Notifier> notifier,
          std::string user_id, double initial_balance, LogFunc log, MonitorOptions options);
  ~Monitor();  // Stop()
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Polls at once and then every kPollPeriod until `ctx` ends.
  Awaitable<void> Run(Context ctx);
  // One poll now, in the caller's task.
  Awaitable<void> ForcePoll(Context ctx);
  // The last known balance in roubles; a failed poll leaves it as it was.
  double Balance() const;

  // Waits until every notice already handed out has been sent; later ones are dropped.
  // Blocks: never from the only thread of the executor's loop (use StopAsync there).
  // Idempotent.
  void Stop();
  Awaitable<void> StopAsync();

 private:
  void Update(double balance);
  void Notify(std::string_view title, std::string_view body);

  const std::shared_ptr<api::BillingService> billing_;
  const std::shared_ptr<notify::Notifier> notifier_;
  const std::string user_id_;
  const MonitorOptions options_;
  std::unique_ptr<Logger> stderr_log_;  // only when no log function was given
  const LogFunc log_;

  mutable std::mutex mu_;  // guards the three fields below; held for a whole update
  double current_;
  bool notified_high_ = false;  // the warning was sent since the balance was last above 100
  bool notified_low_ = false;   // the critical notice was sent since then

  TaskGroup notices_;  // last: stopped before anything the notices could use goes away
};

}  // namespace torvik::billing
