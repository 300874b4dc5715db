#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "core/records.h"

namespace torvik::update {

// The release service's answer: keys match without regard to letter case, unknown ones are
// ignored and missing ones leave the zero value. Not JSON, not an object, or a member of
// the wrong type: the decoding error.
Result<core::UpdateInfo> DecodeUpdateInfo(std::string_view json);

// The answer with the service's signature of the offer ("signature", hexadecimal; "" when
// absent), which stays in the client and is not handed to the interface.
struct SignedUpdateInfo {
  core::UpdateInfo info;
  std::string signature;
};
Result<SignedUpdateInfo> DecodeSignedUpdateInfo(std::string_view json);

}  // namespace torvik::update
