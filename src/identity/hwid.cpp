#include "identity/hwid.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/format.h"
#include "base/hex.h"
#include "identity/server_origin.h"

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

  return HexLower({digest, size});
}

Result<std::string> ServerHWID(std::string_view hwid, std::string_view base_url) {
  if (hwid == kUnknownHWID) return std::string(hwid);
  const std::string message = std::string(kServerHWIDLabel) + ServerOrigin(base_url);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), hwid.data(), static_cast<int>(hwid.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest,
           &size) == nullptr ||
      size != 32) {
    return Error::New("hmac-sha256: digest failed");
  }
  return HexLower({digest, size});
}

Result<std::vector<std::string>> CollectHWIDParts() { return platform::CollectHardwareIds(); }

Result<std::string> CollectHWID() { return HWIDFromParts(CollectHWIDParts()); }

}  // namespace torvik::identity
