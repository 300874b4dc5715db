/*
 * Converts release offers between JSON and UpdateInfo. WriteJson emits the six fields under
 * snake_case names. DecodeSignedUpdateInfo parses the service's answer and reads the same names
 * plus "signature" through one chained JsonObjectReader. DecodeUpdateInfo reuses it and drops the
 * signature.
 */
#include "update/update_info.h"

#include "base/json_read.h"

namespace torvik::update {

void WriteJson(JsonWriter& w, const UpdateInfo& r) {
  w.BeginObject();
  w.Member("has_update", r.HasUpdate);
  w.Member("is_mandatory", r.IsMandatory);
  w.Member("version", r.Version);
  w.Member("download_url", r.DownloadURL);
  w.Member("sha256", r.SHA256);
  w.Member("release_notes", r.ReleaseNotes);
  w.EndObject();
}

Result<UpdateInfo> DecodeUpdateInfo(std::string_view json) {
  auto signed_info = DecodeSignedUpdateInfo(json);
  if (!signed_info.ok()) return signed_info.error();
  // The signature goes no further than here: only callers of DecodeSignedUpdateInfo see it.
  return std::move(signed_info->info);
}

Result<SignedUpdateInfo> DecodeSignedUpdateInfo(std::string_view json) {
  auto value = ParseJson(json);
  if (!value.ok()) return value.error();
  SignedUpdateInfo answer;
  UpdateInfo& info = answer.info;
  JsonObjectReader r(*value);
  // All members go through one reader, and its error is checked once after the whole chain.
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
