#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace torvik {
namespace {

TEST(LoggerTest, KeepsTheNewest200LinesWithTimestamps) {
  FakeClock clock;
  Logger log(clock, /*copy_to_stderr=*/false);
  EXPECT_TRUE(log.Lines().empty());

  for (int i = 1; i <= 201; ++i) log.Logf("line %d", i);
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_TRUE(std::regex_match(lines.front(), std::regex(R"(\d\d:\d\d:\d\d\.\d{3} line 2)")))
      << lines.front();
  EXPECT_TRUE(lines.back().ends_with(" line 201"));
}

TEST(LoggerTest, MillisecondsComeFromTheClock) {
  FakeClock clock;
  clock.SetWallTime(WallTime(std::chrono::milliseconds(1'780'000'000'051)));
  Logger log(clock, false);
  log.Func()("app: %s", "hello");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Lines()[0].ends_with(".051 app: hello")) << log.Lines()[0];
}

}  // namespace
}  // namespace torvik
