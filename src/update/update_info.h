#pragma once

#include <string_view>

#include "base/result.h"
#include "core/records.h"

namespace torvik::update {

// The release service's answer: keys match without regard to letter case, unknown ones are
// ignored and missing ones leave the zero value. Not JSON, not an object, or a member of
// the wrong type: the decoding error.
Result<core::UpdateInfo> DecodeUpdateInfo(std::string_view json);

}  // namespace torvik::update
