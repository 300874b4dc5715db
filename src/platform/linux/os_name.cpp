/*
 * Reports the fixed platform name "linux".
 */
#include "platform/os_name.h"

namespace torvik::platform {

std::string_view OsName() { return "linux"; }

}  // namespace torvik::platform
