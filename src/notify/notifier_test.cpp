#include "notify/notifier.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "notify/fan_out_notifier.h"
#include "notify/forwarding_notifier.h"
#include "notify/testing/recording_notifier.h"

namespace torvik::notify {
namespace {

TEST(LogNotifierTest, WritesOneStampedLinePerNotice) {
  setenv("TZ", "UTC", 1);  // stamps are local time
  tzset();
  FakeClock clock;
  clock.SetWallTime(WallTime(std::chrono::seconds(1779364807)));  // 2026-05-21 12:00:07 UTC
  std::vector<std::string> lines;
  LogNotifier notifier([&](const std::string& line) { lines.push_back(line); }, clock);

  EXPECT_FALSE(notifier.Send("Баланс", "Осталось 50.00 ₽"));
  clock.Advance(2h + 3min + 4s);
  EXPECT_FALSE(notifier.Send("", ""));

  EXPECT_EQ(lines, (std::vector<std::string>{
                       "2026/05/21 12:00:07 [notify] Баланс: Осталось 50.00 ₽",
                       "2026/05/21 14:03:11 [notify] : ",
                   }));
}

}  // namespace
}  // namespace torvik::notify

namespace torvik::notify {
namespace {

// Fails every notice, after keeping it.
class RefusingNotifier : public RecordingNotifier {
 public:
  Error Send(std::string_view title, std::string_view body) override {
    (void)RecordingNotifier::Send(title, body);
    return Error::New("no notification service");
  }
};

TEST(FanOutNotifierTest, EveryNotifierGetsTheNoticeAndTheFirstFailureIsReturned) {
  auto refusing = std::make_shared<RefusingNotifier>();
  auto second = std::make_shared<RecordingNotifier>();
  FanOutNotifier both({refusing, nullptr, second});
  EXPECT_EQ(both.Send("Низкий баланс", "50").Text(), "no notification service");
  EXPECT_EQ(refusing->Notices(), std::vector<std::string>{"Низкий баланс | 50"});
  EXPECT_EQ(second->Notices(), std::vector<std::string>{"Низкий баланс | 50"});
}

TEST(ForwardingNotifierTest, ForwardsOnlyWhileATargetIsSet) {
  ForwardingNotifier forwarder;
  auto target = std::make_shared<RecordingNotifier>();
  EXPECT_FALSE(forwarder.Send("before", "dropped"));
  forwarder.Set(target);
  EXPECT_FALSE(forwarder.Send("during", "shown"));
  forwarder.Set(nullptr);
  EXPECT_FALSE(forwarder.Send("after", "dropped"));
  EXPECT_EQ(target->Notices(), std::vector<std::string>{"during | shown"});
}

}  // namespace
}  // namespace torvik::notify
