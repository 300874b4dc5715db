/*
 * Tests Logger using FakeClock with the standard-error copy turned off: the 200-line cap,
 * milliseconds taken from the clock, and control-character escaping, both directly and through
 * Func.
 */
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
  // The last three digits of 1'780'000'000'051 ms (051) must appear as the millisecond field.
  clock.SetWallTime(WallTime(std::chrono::milliseconds(1'780'000'000'051)));
  Logger log(clock, false);
  log.Func()("app: %s", "hello");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Lines()[0].ends_with(".051 app: hello")) << log.Lines()[0];
}

TEST(LoggerTest, ControlCharactersBecomeVisibleEscapes) {
  struct Case {
    std::string given;
    std::string logged;
  };
  const Case cases[] = {
      {"room \"LAN\" joined", "room \"LAN\" joined"},
      {"peer a\nb", "peer a\\nb"},
      {"x\r\ty", "x\\r\\ty"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"C:\\Users\\ü ok", "C:\\Users\\ü ok"},  // backslashes and UTF-8 stay
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(EscapeControlCharacters(c.given), c.logged);
  }

  // Through the logger: one call, one line, with the name that was given escaped.
  FakeClock clock;
  Logger log(clock, false);
  // Without escaping, the embedded newline would start a second line that looks like a timestamped
  // entry.
  log.Func()("relay: peer %s joined", std::string("evil\n12:00:00.000 forged"));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(log.Lines()[0].ends_with(" relay: peer evil\\n12:00:00.000 forged joined"))
      << log.Lines()[0];
}

}  // namespace
}  // namespace torvik
