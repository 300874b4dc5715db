/*
 * Turns Unix seconds into an RFC 3339 UTC date-time with whole seconds and a "Z" suffix.
 */
#include "time_text.h"

#include <chrono>

#include "base/format.h"

namespace torvik::service {

std::string Rfc3339(int64_t unix_seconds) {
  using namespace std::chrono;
  sys_seconds time{seconds(unix_seconds)};
  // Flooring keeps pre-1970 times on the day before, so the time of day stays non-negative.
  sys_days day = floor<days>(time);
  year_month_day date(day);
  hh_mm_ss clock(time - day);
  return Format("%04d-%02d-%02dT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

}  // namespace torvik::service
