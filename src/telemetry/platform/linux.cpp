/*
 * Reports the platform name as the fixed text "linux".
 */
#include "telemetry/collector.h"

namespace torvik::telemetry {

std::string_view DefaultPlatform() { return "linux"; }

}  // namespace torvik::telemetry
