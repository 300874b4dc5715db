#pragma once

// For tests: an Ed25519 key pair made for the test, which signs release offers as
// torvik-server does (with OpenSSL instead of libsodium; the signatures are the same).
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/hex.h"
#include "release_message/release_message.h"

namespace torvik::update {

class TestReleaseSigner {
 public:
  TestReleaseSigner() {
    EVP_PKEY* key = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), &EVP_PKEY_CTX_free);
    if (ctx && EVP_PKEY_keygen_init(ctx.get()) == 1) EVP_PKEY_keygen(ctx.get(), &key);
    key_.reset(key);
  }

  // The public key as 64 hexadecimal digits.
  std::string PublicKeyHex() const {
    unsigned char raw[32];
    size_t size = sizeof raw;
    if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), raw, &size) != 1) return "";
    return HexLower(std::span<const unsigned char>(raw, size));
  }

  // The signature of `message` as 128 hexadecimal digits.
  std::string Sign(std::string_view message) const {
    unsigned char signature[64];
    size_t size = sizeof signature;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!key_ || !ctx ||
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &size,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      return "";
    }
    return HexLower(std::span<const unsigned char>(signature, size));
  }

  // The signature of an offer, as the service puts it under "signature".
  std::string SignOffer(std::string_view platform, std::string_view version, std::string_view url,
                        std::string_view sha256) const {
    auto message = release_message::ReleaseMessage(platform, version, url, sha256);
    return message.ok() ? Sign(*message) : "";
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

}  // namespace torvik::update
