// Compiled into torvik_base (see base/local_time.h).
#include "base/local_time.h"

#include <time.h>

namespace torvik {

std::tm LocalTime(WallTime t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return local;
}

}  // namespace torvik
