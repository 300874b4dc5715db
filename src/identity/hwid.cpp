#include "identity/hwid.h"

#include <openssl/evp.h>

#include "base/format.h"

namespace torvik::identity {

Result<std::string> HWIDFromParts(const Result<std::vector<std::string>>& parts) {
  if (!parts.ok()) return Errorf("collect hwid parts: %w", parts.error());
  return HashHWIDParts(*parts);
}

Result<std::string> HashHWIDParts(const std::vector<std::string>& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '|';
    joined += parts[i];
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest, &size, EVP_sha256(), nullptr) != 1 ||
      size != 32) {
    return Error::New("sha256: digest failed");
  }

  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

Result<std::vector<std::string>> CollectHWIDParts() { return platform::CollectHardwareIds(); }

Result<std::string> CollectHWID() { return HWIDFromParts(CollectHWIDParts()); }

}  // namespace torvik::identity
