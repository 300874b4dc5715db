/*
 * Checks the client's format verbs against expected strings and that Errorf keeps a %w cause
 * through further wrapping. It also checks how durations print and round.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace torvik {
namespace {

using namespace std::chrono_literals;

TEST(FormatTest, VerbsUsedAcrossTheClient) {
  const Error err = Error::New("connection refused");
  // Each case holds the produced text next to the expected one, so every call runs before any
  // comparison.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("app: started version=%s telemetry=%v", "0.7.5", false),
       "app: started version=0.7.5 telemetry=false"},
      {Format("%q", "a \"b\"\n\x01"), R"("a \"b\"\n\x01")"},
      {Format("%q", "комната"), "\"комната\""},
      {Format("%d/%d", 3, -42), "3/-42"},
      {Format("mock-guest-%08d", 2), "mock-guest-00000002"},
      {Format("%.2f ₽ %.0f", 99.999, 2.5), "100.00 ₽ 2"},
      {Format("%v %v %v", 250.0, 0.2, 1e21), "250 0.2 1e+21"},
      {Format("dial: %w", err), "dial: connection refused"},
      {Format("%v|%s", err, err), "connection refused|connection refused"},
      {Format("retry in %s", 2h), "retry in 2h0m0s"},
      {Format("100%% %x", 255), "100% ff"},
      {Format("[%-4s][%4s]", "ab", "ab"), "[ab  ][  ab]"},
      {Format("%d", "text"), "%!d(string=text)"},
      {Format("%s %s", "one"), "one %!s(MISSING)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, ErrorfKeepsTheWrappedCause) {
  const Error cause = Error::New("timeout");
  // %w both prints the cause's text and records that error as the cause.
  const Error err = Errorf("dial relay: %w", cause);
  EXPECT_EQ(err.Text(), "dial relay: timeout");
  EXPECT_TRUE(err.Is(cause));
  // Cause returns the very error passed to %w, so == compares identity, not text.
  EXPECT_EQ(err.Cause(), cause);

  const Error wrapped = Error::Wrap("tunnel", err);
  EXPECT_EQ(wrapped.Text(), "tunnel: dial relay: timeout");
  // Wrap keeps err as its cause, so Is reaches the original through two levels.
  EXPECT_TRUE(wrapped.Is(cause));
  EXPECT_FALSE(Errorf("plain %v", cause).Is(cause));  // %v formats without wrapping
}

TEST(FormatTest, Durations) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},        {2h, "2h0m0s"},   {90s, "1m30s"},     {2s, "2s"},
      {1500ms, "1.5s"},  {153ms, "153ms"}, {1204ms, "1.204s"}, {62500ms, "1m2.5s"},
      {1500ns, "1.5µs"}, {999ns, "999ns"}, {-2s, "-2s"},       {26h + 3min + 4s, "26h3m4s"},
  };
  // The streamed expectation names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
  // Rounding to 1ms: 1234.567ms goes up to 1235ms, while 1234.467ms goes down to 1234ms.
  EXPECT_EQ(RoundDuration(1234567us, 1ms), 1235ms);
  EXPECT_EQ(RoundDuration(1234467us, 1ms), 1234ms);
}

}  // namespace
}  // namespace torvik
