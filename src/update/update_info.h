#pragma once

#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "base/result.h"

namespace torvik::update {

// A release offer as the interface sees it (CheckUpdate's answer).
struct UpdateInfo {
  bool HasUpdate = false;
  bool IsMandatory = false;
  std::string Version;
  std::string DownloadURL;
  std::string SHA256;
  std::string ReleaseNotes;
};
// Its JSON object as the interface reads it.
void WriteJson(JsonWriter& w, const UpdateInfo& r);

// The release service's answer: keys match without regard to letter case, unknown ones are
// ignored and missing ones leave the zero value. Not JSON, not an object, or a member of
// the wrong type: the decoding error.
Result<UpdateInfo> DecodeUpdateInfo(std::string_view json);

// The answer with the service's signature of the offer ("signature", hexadecimal; "" when
// absent), which stays in the client and is not handed to the interface.
struct SignedUpdateInfo {
  UpdateInfo info;
  std::string signature;
};
Result<SignedUpdateInfo> DecodeSignedUpdateInfo(std::string_view json);

}  // namespace torvik::update
