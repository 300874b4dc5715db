#pragma once

#include <chrono>
#include <string>

namespace torvik {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

using std::chrono_literals::operator""h;
using std::chrono_literals::operator""min;
using std::chrono_literals::operator""s;
using std::chrono_literals::operator""ms;

// Hours, minutes and seconds with unit letters, the way durations appear in log lines:
// 2h0m0s, 1m30s, 2s, 1.5s, 153ms, 1.204s, 1m2.5s, 0s. Sub-second durations use the
// largest unit that keeps the value at least 1 (ms, µs, ns); fractions drop trailing zeros.
std::string FormatDuration(Duration d);

// Rounds `d` to the nearest multiple of `unit` (halfway values away from zero).
Duration RoundDuration(Duration d, Duration unit);

}  // namespace torvik
