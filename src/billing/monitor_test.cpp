/*
 * Tests the billing monitor with a scripted or constant billing service and a notifier that
 * records what it is sent. MonitorTest runs every task on one io_context that only Settle drives,
 * with a FakeClock, so each ForcePoll, log line and notice is finished once Settle returns.
 * Notices go out on the monitor's own tasks, so tests call Stop before reading them. The last
 * tests use real threads to check that overlapping polls still send each notice once.
 */
#include "billing/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/task.h"
#include "base/task_group.h"

namespace torvik::billing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Same texts as kWarningTitle and kCriticalTitle; the expected notice lists are built from these.
constexpr std::string_view kWarning = "Баланс снижается";
constexpr std::string_view kCritical = "Низкий баланс";

// Answers each GetBalance with the next scripted result.
class ScriptedBilling : public api::BillingService {
 public:
  // Used front first, one per GetBalance call; when the queue is empty the call fails, and the
  // monitor logs that and keeps the last balance.
  std::deque<Result<double>> answers;
  std::vector<std::string> asked_for;  // the user id of every call

  Awaitable<Result<double>> GetBalance(Context, std::string user_id) override {
    asked_for.push_back(std::move(user_id));
    if (answers.empty()) co_return Errorf("nothing scripted");
    Result<double> answer = std::move(answers.front());
    answers.pop_front();
    co_return answer;
  }
  Awaitable<Result<std::vector<api::Transaction>>> GetTransactions(Context) override {
    co_return Errorf("not used");
  }
  Awaitable<Result<api::Done>> PauseRoom(Context, std::string) override {
    co_return Errorf("not used");
  }
};

// Answers every GetBalance with the same balance; safe from any thread.
class ConstantBilling : public api::BillingService {
 public:
  explicit ConstantBilling(double balance) : balance_(balance) {}
  // Atomic because the concurrency test calls GetBalance from two threads at once.
  std::atomic<int> calls = 0;

  Awaitable<Result<double>> GetBalance(Context, std::string) override {
    ++calls;
    co_return balance_;
  }
  Awaitable<Result<std::vector<api::Transaction>>> GetTransactions(Context) override {
    co_return Errorf("not used");
  }
  Awaitable<Result<api::Done>> PauseRoom(Context, std::string) override {
    co_return Errorf("not used");
  }

 private:
  const double balance_;
};

struct Notice {
  std::string title, body;
  // The defaulted equality lets ElementsAre compare whole notices, title and body together.
  bool operator==(const Notice&) const = default;
};

class RecordingNotifier : public notify::Notifier {
 public:
  // Send appends under mu_, but Titles and direct reads take no lock, so they are only safe once
  // Stop has waited for every notice.
  std::vector<Notice> sent;  // read once the monitor has stopped
  bool fail = false;

  Error Send(std::string_view title, std::string_view body) override {
    std::lock_guard lock(mu_);
    sent.push_back({std::string(title), std::string(body)});
    // The notice is recorded even when Send fails; SendNotice discards the error, so the threshold
    // flags do not depend on it.
    return fail ? Errorf("no notification area") : Error();
  }

  std::vector<std::string> Titles() const {
    std::vector<std::string> titles;
    for (const auto& notice : sent) titles.push_back(notice.title);
    return titles;
  }

 private:
  std::mutex mu_;  // notices of overlapping polls arrive on several threads
};

// Every task runs on io_, which only this thread drives (Settle), so each step of a test is
// complete and visible once Settle returns; time moves only with clock_.
class MonitorTest : public ::testing::Test {
 protected:
  // Settle first, so every notice already spawned has run on io_ before the destructor's Stop
  // waits for it; nothing else drives io_.
  void TearDown() override {
    Settle();
    monitor_.reset();
  }

  // Uses io_'s executor and the fake clock, so notices run only inside Settle and timers fire only
  // after clock_.Advance.
  void NewMonitor(double initial_balance, LogFunc log) {
    monitor_ =
        std::make_unique<Monitor>(billing_, notifier_, "u-42", initial_balance, std::move(log),
                                  MonitorOptions{io_.get_executor(), &clock_});
  }
  void NewMonitor(double initial_balance) {
    // Collects every log line in log_, so tests can compare the exact lines in order.
    NewMonitor(initial_balance, LogFunc([this](const std::string& line) { log_.push_back(line); }));
  }

  // Runs what is ready until every task waits for time or is done.
  void Settle() {
    // poll leaves io_ stopped once it runs out of work, and a stopped io_context runs nothing
    // more; restart makes the next poll work again.
    io_.restart();
    io_.poll();
  }

  // Queues one answer and runs one ForcePoll. ScriptedBilling answers without waiting, so the poll
  // and any notice it spawns finish inside this Settle.
  void PollAnswering(Result<double> answer) {
    billing_->answers.push_back(std::move(answer));
    Spawn(io_.get_executor(), monitor_->ForcePoll(Context::Background()));
    Settle();
  }

  FakeClock clock_;  // outlives the tasks' timers
  asio::io_context io_;
  std::shared_ptr<ScriptedBilling> billing_ = std::make_shared<ScriptedBilling>();
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::vector<std::string> log_;
  std::unique_ptr<Monitor> monitor_;
};

// Each case starts from a new billing service, notifier and monitor at 200, so both flags start
// clear. For example, {120, 40, 40, 40}: 120 is above 100; the first 40 is at or below 50 with the
// low flag clear, so it gets the critical notice; the second 40 finds the low flag set and takes
// the warning branch; the third 40 sends nothing.
TEST_F(MonitorTest, EachThresholdNoticeIsSentOnceUntilTheBalanceRecovers) {
  struct Case {
    std::string name;
    std::vector<double> balances;
    std::vector<std::string_view> notices;
  };
  const std::vector<Case> cases = {
      {"warning once while falling", {120, 90, 80}, {kWarning}},
      {"straight to critical, warning next poll", {120, 40, 40, 40}, {kCritical, kWarning}},
      {"recovery makes the warning due again", {90, 150, 90}, {kWarning, kWarning}},
      {"warned, then critical", {90, 40, 30}, {kWarning, kCritical}},
      {"critical after recovery",
       {90, 40, 101, 45, 45},
       {kWarning, kCritical, kCritical, kWarning}},
      {"exactly 100 is at the warning threshold", {100}, {kWarning}},
      {"exactly 50 is at the critical threshold", {50}, {kCritical}},
      {"just above the thresholds", {100.01, 50.01}, {kWarning}},
      {"exactly 100 does not recover", {90, 100, 90}, {kWarning}},
      {"zero and below", {0, -5}, {kCritical, kWarning}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    billing_ = std::make_shared<ScriptedBilling>();
    notifier_ = std::make_shared<RecordingNotifier>();
    // Replacing monitor_ destroys the previous case's monitor, which has already stopped.
    NewMonitor(200);
    for (double balance : c.balances) PollAnswering(balance);
    monitor_->Stop();
    EXPECT_THAT(notifier_->Titles(), ::testing::ElementsAreArray(c.notices));
    // Balance follows the last poll whether or not it sent a notice.
    EXPECT_EQ(monitor_->Balance(), c.balances.back());
  }
}

TEST_F(MonitorTest, NoticesCarryFixedTexts) {
  NewMonitor(500);
  // 12.34 is below both thresholds: the first poll sends the critical notice and the second sends
  // the warning, and neither text contains the balance.
  PollAnswering(12.34);
  PollAnswering(12.34);
  monitor_->Stop();
  EXPECT_THAT(
      notifier_->sent,
      ElementsAre(
          Notice{
              "Низкий баланс",
              "Осталось 50 ₽ — пополните счёт чтобы не потерять доступ к комнате."},
          Notice{
              "Баланс снижается",
              "Осталось 100 ₽ — рекомендуем пополнить счёт."}));
}

TEST_F(MonitorTest, LogsChangesThresholdsAndRecovery) {
  NewMonitor(120);
  // 120 equals the initial balance and is above 100 with both flags clear, so Update logs nothing
  // at all.
  PollAnswering(120);  // unchanged: nothing to say
  PollAnswering(90);
  PollAnswering(40);
  PollAnswering(150.5);
  PollAnswering(150.5);
  // The flags were already cleared at 150.5, so dropping to 130 logs only the change.
  PollAnswering(130);  // flags already clear: no second recovery line
  EXPECT_THAT(log_, ElementsAre("billing: balance updated 120.00 → 90.00",
                                "billing: warning threshold (100 ₽) reached, balance=90.00",
                                "billing: balance updated 90.00 → 40.00",
                                "billing: critical threshold (50 ₽) reached, balance=40.00",
                                "billing: balance updated 40.00 → 150.50",
                                "billing: balance recovered above 100, threshold flags reset",
                                "billing: balance updated 150.50 → 130.00"));
  // Every GetBalance call carries the user id the monitor was built with.
  EXPECT_THAT(billing_->asked_for, ::testing::Each(std::string("u-42")));
}

TEST_F(MonitorTest, FailedOrNonsensePollKeepsTheLastBalance) {
  NewMonitor(75.5);
  // An error, a NaN and an infinity each stop ForcePoll before Update, so the 75.5 from
  // construction stays and no notice is sent.
  PollAnswering(Errorf("get balance: service unavailable"));
  PollAnswering(std::numeric_limits<double>::quiet_NaN());
  PollAnswering(std::numeric_limits<double>::infinity());
  EXPECT_EQ(monitor_->Balance(), 75.5);
  EXPECT_THAT(log_, ElementsAre("billing: GetBalance error: get balance: service unavailable",
                                "billing: GetBalance error: balance is not a number: NaN",
                                "billing: GetBalance error: balance is not a number: +Inf"));
  monitor_->Stop();
  EXPECT_TRUE(notifier_->sent.empty());
}

// Run polls at once and then waits on a Ticker timer. Advancing by one period less 1 ms must not
// poll; the last 1 ms must. Cancelling the context ends Ticker::Next with an error, and Run
// returns.
TEST_F(MonitorTest, RunPollsAtOnceThenEveryPeriodUntilItsContextEnds) {
  NewMonitor(200);
  billing_->answers = {Result<double>(120), Result<double>(90), Result<double>(80)};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool ended = false;
  // ended becomes true only when the Run coroutine completes.
  SpawnThen<bool>(
      io_.get_executor(),
      [](Monitor* monitor, Context ctx) -> Awaitable<bool> {
        co_await monitor->Run(std::move(ctx));
        co_return true;
      }(monitor_.get(), ctx),
      [&ended](bool done) { ended = done; });

  Settle();
  EXPECT_EQ(billing_->asked_for.size(), 1u);
  EXPECT_EQ(monitor_->Balance(), 120);
  // ASSERT so that the test ends here if no timer is pending, before any Advance calls.
  ASSERT_EQ(clock_.PendingTimers(), 1u);

  clock_.Advance(kPollPeriod - 1ms);
  Settle();
  EXPECT_EQ(billing_->asked_for.size(), 1u);

  clock_.Advance(1ms);
  Settle();
  EXPECT_EQ(billing_->asked_for.size(), 2u);
  EXPECT_EQ(monitor_->Balance(), 90);

  clock_.Advance(kPollPeriod);
  Settle();
  EXPECT_EQ(billing_->asked_for.size(), 3u);
  EXPECT_EQ(monitor_->Balance(), 80);
  EXPECT_FALSE(ended);

  cancel();
  Settle();
  EXPECT_TRUE(ended);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(kPollPeriod);
  Settle();
  EXPECT_EQ(billing_->asked_for.size(), 3u);
  // 120 sends nothing, 90 sends the warning, and 80 finds the warning flag set, so exactly one
  // notice goes out.
  EXPECT_THAT(notifier_->Titles(), ElementsAre(kWarning));
}

// A failing Send changes nothing: 150 clears the flags, so the second 90 warns again, and both
// attempts are recorded.
TEST_F(MonitorTest, AFailingNotifierIsIgnored) {
  notifier_->fail = true;
  NewMonitor(200);
  PollAnswering(90);
  PollAnswering(150);
  PollAnswering(90);
  monitor_->Stop();
  EXPECT_THAT(notifier_->Titles(), ElementsAre(kWarning, kWarning));
  EXPECT_EQ(monitor_->Balance(), 90);
}

TEST_F(MonitorTest, StopDeliversNoticesAlreadyDueAndDropsLaterOnes) {
  NewMonitor(200);
  billing_->answers.push_back(90);
  Spawn(io_.get_executor(), monitor_->ForcePoll(Context::Background()));
  // The poll is spawned before StopAsync, so its warning is already handed out when the group
  // stops, and it is still delivered.
  Spawn(io_.get_executor(), monitor_->StopAsync());
  Settle();
  EXPECT_THAT(notifier_->Titles(), ElementsAre(kWarning));

  // After the stop Update still sets the low flag and logs, but the notice it hands to the stopped
  // group is dropped.
  PollAnswering(40);  // the flags still follow the balance; only the notice is dropped
  EXPECT_THAT(notifier_->Titles(), ElementsAre(kWarning));
  EXPECT_EQ(log_.back(), "billing: critical threshold (50 ₽) reached, balance=40.00");
}

// 64 polls that all return 90 overlap on two threads. Because mu_ is held for the whole update,
// only one poll sees 200 → 90 and sends the warning; the rest see no change with the flag already
// set.
TEST(MonitorConcurrencyTest, OverlappingPollsSendEachNoticeOnce) {
  IoThreads threads(2);
  auto billing = std::make_shared<ConstantBilling>(90);
  auto notifier = std::make_shared<RecordingNotifier>();
  std::vector<std::string> log;
  std::mutex log_mu;
  // The lambda locks log_mu because log lines come from both threads.
  Monitor monitor(billing, notifier, "u-1", 200, LogFunc([&](const std::string& line) {
                    std::lock_guard lock(log_mu);
                    log.push_back(line);
                  }),
                  MonitorOptions{threads.executor()});
  {
    // The inner scope destroys this group before monitor.Stop runs.
    TaskGroup polls(threads.executor());
    for (int i = 0; i < 64; ++i) polls.Spawn(monitor.ForcePoll(Context::Background()));
    polls.Stop();  // waits for every poll
  }
  monitor.Stop();
  EXPECT_EQ(billing->calls, 64);
  EXPECT_THAT(notifier->Titles(), ElementsAre(kWarning));
  EXPECT_THAT(log, ElementsAre("billing: balance updated 200.00 → 90.00",
                               "billing: warning threshold (100 ₽) reached, balance=90.00"));
}

// A null notifier makes Notify return early. An empty LogFunc makes the monitor log to standard
// error through its own Logger on the fake clock.
TEST_F(MonitorTest, WithoutNotifierOrLogFunctionItStillWorks) {
  notifier_ = nullptr;
  ::testing::internal::CaptureStderr();
  NewMonitor(120, LogFunc());
  PollAnswering(45);
  monitor_->Stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Matched from a leading space because the logger writes something before each message.
  EXPECT_THAT(err, HasSubstr(" billing: balance updated 120.00 → 45.00\n"));
  EXPECT_THAT(err, HasSubstr(" billing: critical threshold (50 ₽) reached, balance=45.00\n"));
  EXPECT_EQ(monitor_->Balance(), 45);
}

}  // namespace
}  // namespace torvik::billing
