#include "update/update_info.h"

#include "base/json_read.h"

namespace torvik::update {

Result<core::UpdateInfo> DecodeUpdateInfo(std::string_view json) {
  auto value = ParseJson(json);
  if (!value.ok()) return value.error();
  core::UpdateInfo info;
  JsonObjectReader r(*value);
  r.Read("has_update", info.HasUpdate)
      .Read("is_mandatory", info.IsMandatory)
      .Read("version", info.Version)
      .Read("download_url", info.DownloadURL)
      .Read("sha256", info.SHA256)
      .Read("release_notes", info.ReleaseNotes);
  if (r.error()) return r.error();
  return info;
}

}  // namespace torvik::update
