/*
 * Splits version strings into numeric fields and compares them field by field, padding the shorter
 * list with zeros.
 */
#include "versions.h"

#include <cstdint>
#include <vector>

namespace torvik::service {
namespace {

std::vector<uint64_t> Fields(std::string_view version) {
  if (!version.empty() && (version.front() == 'v' || version.front() == 'V')) {
    version.remove_prefix(1);
  }
  std::vector<uint64_t> fields;
  uint64_t value = 0;
  bool number = true;
  // Running to size() inclusive closes the last field: "1..2" gives {1, 0, 2} and "" gives {0}.
  for (size_t i = 0; i <= version.size(); ++i) {
    if (i == version.size() || version[i] == '.') {
      // A field with any non-digit, such as "3rc1", is pushed as 0 even if digits came before it.
      fields.push_back(number ? value : 0);
      value = 0;
      number = true;
    } else if (version[i] >= '0' && version[i] <= '9') {
      // A number too long to hold stays at the largest value rather than wrapping.
      uint64_t digit = static_cast<uint64_t>(version[i] - '0');
      value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
    } else {
      number = false;
    }
  }
  return fields;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  auto x = Fields(a);
  auto y = Fields(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    uint64_t u = i < x.size() ? x[i] : 0;
    uint64_t v = i < y.size() ? y[i] : 0;
    if (u != v) return u < v ? -1 : 1;
  }
  return 0;
}

}  // namespace torvik::service
