/*
 * Assembles the signed offer text field by field in a fixed order, checking each field before
 * appending it, so the first field holding CR, LF or NUL fails the call and no partial text is
 * returned.
 */
#include "release_message/release_message.h"

#include "base/format.h"

namespace torvik::release_message {

Result<std::string> ReleaseMessage(std::string_view platform, std::string_view version,
                                   std::string_view url, std::string_view sha256) {
  const std::pair<const char*, std::string_view> fields[] = {
      {"platform", platform}, {"version", version}, {"url", url}, {"sha256", sha256}};
  std::string message(kReleaseSignatureDomain);
  message += '\n';
  for (const auto& [name, value] : fields) {
    // Length 3 puts the NUL into the set.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return Errorf("release %s: contains a line break", name);
    }
    message += value;
    message += '\n';
  }
  return message;
}

}  // namespace torvik::release_message
