#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace torvik::relay_load {

// The value below which a fraction `q` of `samples` lies (nearest rank); sorts them.
int64_t Percentile(std::vector<int64_t>& samples, double q);

// 1234567.8 -> "1,234,568"
std::string WithThousands(double value);

// One line of the results table.
struct Row {
  std::string scenario;
  std::string relay_threads;
  std::string load;
  std::string result;
  std::string target;  // the target and PASS or MISS, or empty
};

void PrintHeader();
void PrintRow(const Row& row);

// "PASS" or "MISS"
inline const char* Verdict(bool met) { return met ? "PASS" : "MISS"; }

}  // namespace torvik::relay_load
