#include "update/update_info.h"

#include "base/json_read.h"

namespace torvik::update {

Result<core::UpdateInfo> DecodeUpdateInfo(std::string_view json) {
  auto signed_info = DecodeSignedUpdateInfo(json);
  if (!signed_info.ok()) return signed_info.error();
  return std::move(signed_info->info);
}

Result<SignedUpdateInfo> DecodeSignedUpdateInfo(std::string_view json) {
  auto value = ParseJson(json);
  if (!value.ok()) return value.error();
  SignedUpdateInfo answer;
  core::UpdateInfo& info = answer.info;
  JsonObjectReader r(*value);
  r.Read("has_update", info.HasUpdate)
      .Read("is_mandatory", info.IsMandatory)
      .Read("version", info.Version)
      .Read("download_url", info.DownloadURL)
      .Read("sha256", info.SHA256)
      .Read("release_notes", info.ReleaseNotes)
      .Read("signature", answer.signature);
  if (r.error()) return r.error();
  return answer;
}

}  // namespace torvik::update
