#include "replacement_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/format.h"

namespace torvik::relay {
namespace {

using std::chrono::seconds;

// One replacement of a script: at `at` seconds from the start, a connection from `source`
// takes 10.66.0.<host> in room "R".
struct Step {
  int at;
  std::string source;
  int host = 2;
};

// Plays `steps` on a fresh watch; the warnings it gives, as "at: previous and source".
std::vector<std::string> Play(const std::vector<Step>& steps) {
  FakeClock clock;
  ReplacementWatch watch(clock);
  const TimePoint start = clock.Now();
  std::vector<std::string> warnings;
  for (const auto& step : steps) {
    clock.Advance(start + seconds(step.at) - clock.Now());
    if (auto flapping = watch.Replaced("R", Format("10.66.0.%d", step.host), step.source)) {
      warnings.push_back(
          Format("%d: %s and %s", step.at, flapping->previous_source, flapping->source));
    }
  }
  return warnings;
}

// Two machines with one token, each reconnecting 2 s after it is replaced, from a new port
// every time, for `duration` seconds from `from`.
std::vector<Step> Alternating(int from, int duration) {
  std::vector<Step> steps;
  for (int at = from, i = 0; at < from + duration; at += 2, ++i) {
    steps.push_back({at, Format("%s:%d", i % 2 ? "192.0.2.8" : "203.0.113.5", 40000 + i)});
  }
  return steps;
}

TEST(ReplacementWatchTest, WarnsAboutAlternatingHoldersOnceAMinute) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"two holders for two minutes",
       Alternating(0, 130),
       {"4: 192.0.2.8:40001 and 203.0.113.5:40002", "64: 192.0.2.8:40031 and 203.0.113.5:40032",
        "124: 192.0.2.8:40061 and 203.0.113.5:40062"}},
      {"exactly three within ten seconds",
       {{0, "a:1"}, {5, "b:2"}, {10, "a:3"}},
       {"10: b:2 and a:3"}},
      {"one holder reconnecting every 6 s",
       {{0, "a:1"}, {6, "a:2"}, {12, "a:3"}, {18, "a:4"}, {24, "a:5"}},
       {}},
      {"two holders, but slower than three in ten seconds",
       {{0, "a:1"}, {6, "b:2"}, {12, "a:3"}, {18, "b:4"}},
       {}},
      // Six in 15 s for one address, but three in 12 s for each of two.
      {"each address of a room is watched apart",
       {{0, "a:1", 2}, {3, "b:2", 3}, {6, "a:3", 2}, {9, "b:4", 3}, {12, "a:5", 2}, {15, "b:6", 3}},
       {}},
      {"a burst after a quiet minute warns again",
       {{0, "a:1"},
        {1, "b:2"},
        {2, "a:3"},
        {30, "b:4"},
        {31, "a:5"},
        {32, "b:6"},
        {62, "a:7"},
        {63, "b:8"},
        {64, "a:9"}},
       {"2: b:2 and a:3", "64: b:8 and a:9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Play(c.steps), c.warnings);
  }
}

TEST(ReplacementWatchTest, ForgetsAddressesOnceNothingAboutThemIsRecent) {
  FakeClock clock;
  ReplacementWatch watch(clock);
  for (int i = 0; i < 3; ++i) {
    watch.Replaced("R", "10.66.0.2", Format("h%d:1", i));  // flaps, warned about
  }
  watch.Replaced("R", "10.66.0.3", "h:1");  // replaced once, never warned about
  EXPECT_EQ(watch.size(), 2u);

  clock.Advance(seconds(11));
  watch.Replaced("S", "10.66.0.9", "h:1");
  EXPECT_EQ(watch.size(), 2u);  // the warned-about address is kept for its minute

  clock.Advance(seconds(50));
  watch.Replaced("S", "10.66.0.9", "h:2");
  EXPECT_EQ(watch.size(), 1u);  // only the one replaced a moment ago
  // The forgotten address starts afresh: one replacement is no flapping.
  EXPECT_FALSE(watch.Replaced("R", "10.66.0.2", "h9:1"));
}

TEST(ReplacementWatchTest, WatchesNoMoreThanItsCapUntilEntriesExpire) {
  FakeClock clock;
  ReplacementWatch watch(clock);
  for (size_t i = 0; i < ReplacementWatch::kMaxEntries; ++i) {
    watch.Replaced(Format("room-%d", i), "10.66.0.2", "h:1");
  }
  EXPECT_EQ(watch.size(), ReplacementWatch::kMaxEntries);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(watch.Replaced("full", "10.66.0.2", Format("h:%d", i)));
  EXPECT_EQ(watch.size(), ReplacementWatch::kMaxEntries);

  clock.Advance(ReplacementWatch::kWindow + seconds(1));
  watch.Replaced("full", "10.66.0.2", "a:1");
  watch.Replaced("full", "10.66.0.2", "b:1");
  EXPECT_TRUE(watch.Replaced("full", "10.66.0.2", "a:2"));
  EXPECT_EQ(watch.size(), 1u);
}

TEST(ReplacementWatchTest, CountsReplacementsFromManyThreads) {
  FakeClock clock;
  ReplacementWatch watch(clock);
  std::atomic<int> warnings{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (watch.Replaced("R", Format("10.66.0.%d", i % 8), Format("h%d:%d", t, i))) ++warnings;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Every address flapped, and each is warned about once within the minute.
  EXPECT_EQ(warnings.load(), 8);
  EXPECT_EQ(watch.size(), 8u);
}

}  // namespace
}  // namespace torvik::relay
