/*
 * Feeds chunk sequences into a ProgressCounter and compares the percentages it reported with the
 * expected lists.
 */
#include "update/progress_counter.h"

#include <gtest/gtest.h>

#include <vector>

namespace torvik::update {
namespace {

std::vector<int> Feed(int64_t total, const std::vector<int64_t>& chunks) {
  std::vector<int> reported;
  ProgressCounter counter(total, [&](int percent) { reported.push_back(percent); });
  for (int64_t n : chunks) counter.Add(n);
  return reported;
}

TEST(ProgressCounterTest, ReportsEachWholePercentOnceInChunksOfThree) {
  // After k chunks of three bytes the percentage is floor(0.3 × k); it rises less than one at a
  // time, so every whole percent from 1 to 99 appears, and the last byte brings 100.
  std::vector<int64_t> chunks(334, 3);
  chunks.back() = 1;  // 333 × 3 + 1 = 1000
  std::vector<int> want;
  for (int p = 1; p <= 100; ++p) want.push_back(p);
  EXPECT_EQ(Feed(1000, chunks), want);
}

TEST(ProgressCounterTest, ReportsOnlyChangesAndNothingWithoutADeclaredSize) {
  struct Case {
    const char* name;
    int64_t total;
    std::vector<int64_t> chunks;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"one chunk", 500, {500}, {100}},
      {"below one percent", 1000, {5, 4}, {}},
      {"big steps", 1000, {250, 5, 500, 245}, {25, 75, 100}},
      {"more than declared", 10, {10, 10}, {100, 200}},
      {"empty chunks", 100, {0, 0, 1}, {1}},
      {"none declared", -1, {100, 100}, {}},
      {"zero declared", 0, {100}, {}},
      {"past 2 GiB", int64_t{6} << 30, {int64_t{3} << 30, int64_t{3} << 30}, {50, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Feed(c.total, c.chunks), c.want);
  }
}

}  // namespace
}  // namespace torvik::update
