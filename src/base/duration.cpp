/*
 * Formats durations as unit-lettered text and rounds them to a multiple of a unit; AppendFraction
 * peels off the fractional digits for both formatting branches.
 */
#include "base/duration.h"

#include <cstdint>

namespace torvik {
namespace {

// Appends the fraction value/10^precision as ".ddd" without trailing zeros (nothing when
// it is zero) and returns the whole part.
uint64_t AppendFraction(std::string& out, uint64_t value, int precision) {
  std::string digits;
  bool significant = false;
  // For 1500000 at precision 6 the digits come out 0,0,0,0,0,5; leading zeros are skipped, giving
  // ".5", and 1 is returned, so the text is "1.5ms".
  for (int i = 0; i < precision; ++i) {
    int digit = static_cast<int>(value % 10);
    significant = significant || digit != 0;
    if (significant) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    value /= 10;
  }
  if (!digits.empty()) out += "." + digits;
  return value;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool negative = ns < 0;
  // Negates in unsigned arithmetic, so the most negative int64 value, whose negation overflows
  // int64, still gives its magnitude.
  uint64_t u = negative ? ~static_cast<uint64_t>(ns) + 1 : static_cast<uint64_t>(ns);

  std::string text;  // built back to front, reversed pieces prepended
  if (u < 1'000'000'000) {
    int precision = 0;
    std::string unit;
    if (u < 1'000) {
      unit = "ns";
    } else if (u < 1'000'000) {
      precision = 3;
      unit = "µs";
    } else {
      precision = 6;
      unit = "ms";
    }
    std::string fraction;
    uint64_t whole = AppendFraction(fraction, u, precision);
    text = std::to_string(whole) + fraction + unit;
  } else {
    std::string fraction;
    uint64_t seconds = AppendFraction(fraction, u, 9);
    text = std::to_string(seconds % 60) + fraction + "s";
    uint64_t minutes = seconds / 60;
    if (minutes > 0) {
      text = std::to_string(minutes % 60) + "m" + text;
      uint64_t hours = minutes / 60;
      if (hours > 0) text = std::to_string(hours) + "h" + text;
    }
  }
  return negative ? "-" + text : text;
}

Duration RoundDuration(Duration d, Duration unit) {
  if (unit <= Duration::zero()) return d;
  auto r = d % unit;
  if (d < Duration::zero()) {
    r = -r;
    // For d=-7 and unit 5, d%unit is -2, so r=2 and the result is -5; for d=-8, r=3 and 6>=5 gives
    // -10.
    return (r + r < unit) ? d + r : d + r - unit;
  }
  return (r + r < unit) ? d - r : d + unit - r;
}

}  // namespace torvik
