#pragma once

#include <ctime>

#include "base/duration.h"

namespace torvik {

// The calendar fields of `t` in the local time zone. Safe from any thread. The conversion
// is the system's: its source is src/platform/<os>/local_time.cpp, which CMake compiles
// into the base library itself, so that base needs no other library.
std::tm LocalTime(WallTime t);

}  // namespace torvik
