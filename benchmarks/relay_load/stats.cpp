/*
 * Reporting helpers: a nearest-rank percentile, thousands grouping for numbers, and a Markdown
 * table that is printed and flushed row by row.
 */
#include "stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace torvik::relay_load {

int64_t Percentile(std::vector<int64_t>& samples, double q) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Nearest rank, after sorting the caller's vector in place. For 1000 samples, q 0.99 gives rank
  // 990, which is index 989; q 0 gives index 0.
  const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(samples.size())));
  return samples[std::min(samples.size() - 1, rank > 0 ? rank - 1 : 0)];
}

std::string WithThousands(double value) {
  const std::string digits = std::to_string(static_cast<int64_t>(std::llround(value)));
  const size_t sign = digits[0] == '-' ? 1 : 0;
  std::string out = digits.substr(0, sign);
  for (size_t i = sign; i < digits.size(); ++i) {
    // A comma goes before each digit that starts a group of three counted from the right, so
    // "-1234567" gives "-1,234,567".
    if (i > sign && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

void PrintHeader() {
  std::printf("| scenario | relay threads | load | result | target |\n");
  std::printf("| --- | --- | --- | --- | --- |\n");
  std::fflush(stdout);
}

void PrintRow(const Row& row) {
  std::printf("| %s | %s | %s | %s | %s |\n", row.scenario.c_str(), row.relay_threads.c_str(),
              row.load.c_str(), row.result.c_str(), row.target.c_str());
  std::fflush(stdout);
}

}  // namespace torvik::relay_load
