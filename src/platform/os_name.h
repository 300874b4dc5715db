#pragma once

#include <string_view>

namespace torvik::platform {

// The name of the system this build runs on, as the service knows it: "linux" or
// "windows". Implemented per system.
std::string_view OsName();

}  // namespace torvik::platform
