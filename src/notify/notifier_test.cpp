#include "notify/notifier.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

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
