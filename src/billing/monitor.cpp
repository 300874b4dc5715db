#include "billing/monitor.h"

#include <cmath>
#include <utility>

#include "base/format.h"
#include "base/sync.h"

namespace torvik::billing {
namespace {

// Notifier::Send may block on whatever the notifier writes to, so it never runs under the
// monitor's lock nor in the polling task. A notice that fails is not retried.
Awaitable<void> SendNotice(std::shared_ptr<notify::Notifier> notifier, std::string title,
                           std::string body) {
  (void)notifier->Send(title, body);
  co_return;
}

}  // namespace

Monitor::Monitor(std::shared_ptr<api::BillingService> billing,
                 std::shared_ptr<notify::Notifier> notifier, std::string user_id,
                 double initial_balance, LogFunc log, MonitorOptions options)
    : billing_(std::move(billing)),
      notifier_(std::move(notifier)),
      user_id_(std::move(user_id)),
      options_(std::move(options)),
      stderr_log_(log ? nullptr : std::make_unique<Logger>(*options_.clock)),
      log_(log ? std::move(log) : stderr_log_->Func()),
      current_(initial_balance),
      notices_(options_.executor) {}

Monitor::~Monitor() { Stop(); }

void Monitor::Stop() { notices_.Stop(); }

Awaitable<void> Monitor::StopAsync() { return notices_.StopAsync(); }

double Monitor::Balance() const {
  std::lock_guard lock(mu_);
  return current_;
}

Awaitable<void> Monitor::Run(Context ctx) {
  Ticker ticker(*options_.clock, kPollPeriod);
  co_await ForcePoll(ctx);
  for (;;) {
    Error ended = co_await ticker.Next(ctx);
    if (ended) co_return;
    co_await ForcePoll(ctx);
  }
}

Awaitable<void> Monitor::ForcePoll(Context ctx) {
  if (!billing_) {
    log_("billing: GetBalance error: %v", "no billing service");
    co_return;
  }
  Result<double> balance = co_await billing_->GetBalance(std::move(ctx), user_id_);
  if (!balance.ok()) {
    log_("billing: GetBalance error: %v", balance.error());
    co_return;
  }
  // Not a balance at all: comparing it with the thresholds would send a false warning.
  if (!std::isfinite(*balance)) {
    log_("billing: GetBalance error: %v", Format("balance is not a number: %v", *balance));
    co_return;
  }
  Update(*balance);
}

void Monitor::Update(double balance) {
  std::string_view title, body;
  {
    // Held across the log calls too, so that the lines of two overlapping polls never mix.
    std::lock_guard lock(mu_);
    const double old = current_;
    current_ = balance;
    if (balance != old) log_("billing: balance updated %.2f → %.2f", old, balance);

    // One notice at most per update: a balance that drops straight below the critical
    // threshold gets the critical notice now and the warning at the next poll.
    if (balance > kWarningThreshold) {
      if (notified_high_ || notified_low_) {
        log_("billing: balance recovered above %.0f, threshold flags reset", kWarningThreshold);
      }
      notified_high_ = notified_low_ = false;
    } else if (balance <= kCriticalThreshold && !notified_low_) {
      notified_low_ = true;
      log_("billing: critical threshold (%.0f ₽) reached, balance=%.2f", kCriticalThreshold,
           balance);
      title = kCriticalTitle;
      body = kCriticalBody;
    } else if (!notified_high_) {
      notified_high_ = true;
      log_("billing: warning threshold (%.0f ₽) reached, balance=%.2f", kWarningThreshold,
           balance);
      title = kWarningTitle;
      body = kWarningBody;
    }
  }
  if (!title.empty()) Notify(title, body);
}

void Monitor::Notify(std::string_view title, std::string_view body) {
  if (!notifier_) return;
  notices_.Spawn(SendNotice(notifier_, std::string(title), std::string(body)));
}

}  // namespace torvik::billing
