/*
 * Reports the fixed platform name "windows" for this build.
 */
#include "platform/os_name.h"

namespace torvik::platform {

std::string_view OsName() { return "windows"; }

}  // namespace torvik::platform
