/*
 * Checks an Ed25519 release signature with OpenSSL. The key and the signature arrive as
 * hexadecimal text, are decoded to exactly 32 and 64 bytes, and then go to EVP's one-shot verify.
 * Each failure has its own error text, checked in a fixed order: missing key, malformed key,
 * missing signature, malformed signature, then the signature check itself. BuiltInReleaseKey
 * returns the key compiled in through a macro, or an empty view when none was given.
 */
#include "update/release_signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>

namespace torvik::update {
namespace {

constexpr size_t kPublicKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;

// Accepts either letter case, which is why an upper-case signature verifies too.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly `size` bytes written as hexadecimal digits; nothing else.
std::optional<std::string> DecodeHex(std::string_view hex, size_t size) {
  // The length check comes first, so the loop never reads past the end: a key needs 64 digits, a
  // signature 128.
  if (hex.size() != 2 * size) return std::nullopt;
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    const int high = HexDigit(hex[2 * i]);
    const int low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The high nibble comes first: "a5" gives the byte 0xa5.
    bytes[i] = static_cast<char>(high << 4 | low);
  }
  return bytes;
}

}  // namespace

std::string_view BuiltInReleaseKey() {
#ifdef TORVIK_RELEASE_PUBLIC_KEY
  return TORVIK_RELEASE_PUBLIC_KEY;
#else
  return "";
#endif
}

Error VerifyReleaseSignature(std::string_view public_key_hex, std::string_view message,
                             std::string_view signature_hex) {
  // The empty key is checked before any decoding so that a build without a key gets its own
  // message.
  if (public_key_hex.empty()) return Error::New("this build has no release key: updates are off");
  const auto key = DecodeHex(public_key_hex, kPublicKeyBytes);
  if (!key) return Error::New("release key: not an Ed25519 public key");
  if (signature_hex.empty()) return Error::New("release signature: missing");
  const auto signature = DecodeHex(signature_hex, kSignatureBytes);
  if (!signature) return Error::New("release signature: malformed");

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key->data()), key->size()),
      &EVP_PKEY_free);
  // If OpenSSL refuses the raw key, its queued error is cleared and the caller gets the same
  // message as for a malformed key.
  if (!pkey) {
    ERR_clear_error();
    return Error::New("release key: not an Ed25519 public key");
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 signs the message itself: no digest is named.
  const bool verified =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                       signature->size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  if (!verified) {
    ERR_clear_error();  // the failure is ours to report, not the next OpenSSL caller's
    return Error::New("release signature: does not verify");
  }
  // The empty Error means the signature verified.
  return Error();
}

}  // namespace torvik::update
