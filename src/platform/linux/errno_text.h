#pragma once

#include <string>

namespace torvik::platform {

// The text of errno value `err` with a lower-case first letter, as our error texts are
// written ("operation not permitted"). Safe to call from any thread.
std::string ErrnoText(int err);

}  // namespace torvik::platform
