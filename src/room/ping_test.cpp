/*
 * Tests the round-trip text, the IP-literal check, and that PingHostDebug hands only literals to a
 * fake pinger.
 */
#include "room/ping.h"

#include <gtest/gtest.h>

#include "base/task.h"
#include "room/ping_fake.h"

namespace torvik::room {
namespace {

TEST(RttTextTest, ShowsWholeMillisecondsAndLessThanOne) {
  EXPECT_EQ(RttText(0ms), "<1ms");
  EXPECT_EQ(RttText(std::chrono::microseconds(999)), "<1ms");
  EXPECT_EQ(RttText(1ms), "1ms");
  // 12900 microseconds truncates to 12ms rather than rounding up to 13.
  EXPECT_EQ(RttText(std::chrono::microseconds(12900)), "12ms");
  EXPECT_EQ(RttText(2000ms), "2000ms");
}

TEST(IsIPLiteralTest, AcceptsAddressesOnly) {
  for (const char* text : {"10.66.0.2", "127.0.0.1", "::1", "fd00::7", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(IsIPLiteral(text)) << text;
  }
  for (const char* text : {"", "10.66.0.256", "010.66.0.2", "10.66.0", "10.66.0.2 ", "host",
                           "10.66.0.2/24", "fe80::1%eth0", "-n 5 10.66.0.2"}) {
    EXPECT_FALSE(IsIPLiteral(text)) << text;
  }
  // Eleven bytes with an embedded NUL: a valid address followed by more bytes must be rejected,
  // not cut short at the NUL.
  EXPECT_FALSE(IsIPLiteral(std::string_view("10.66.0.2\0x", 11)));
}

TEST(PingHostDebugTest, OnlyAddressLiteralsReachThePinger) {
  FakePinger pinger;
  pinger.SetResult("10.66.0.2", {"12ms", "reply"});
  PingResult good, bad;
  RunSync([&]() -> Awaitable<void> {
    good = co_await PingHostDebug(&pinger, Context::Background(), "10.66.0.2");
    bad = co_await PingHostDebug(&pinger, Context::Background(), "peer.example");
  }());
  EXPECT_EQ(good, (PingResult{"12ms", "reply"}));
  EXPECT_EQ(bad, (PingResult{"timeout", ""}));
  // The hostname never reached the pinger: only the literal was recorded.
  EXPECT_EQ(pinger.Calls(), std::vector<std::string>{"10.66.0.2"});
}

}  // namespace
}  // namespace torvik::room
