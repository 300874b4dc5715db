#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace torvik::service {

// An Ed25519 key pair for signing release offers, both halves as hexadecimal digits: the
// secret key as libsodium keeps it (64 bytes: 128 digits), the public key (32 bytes: 64
// digits) as clients are built with it (TORVIK_RELEASE_PUBLIC_KEY).
struct ReleaseKeyPair {
  std::string secret_hex;
  std::string public_hex;
};
Result<ReleaseKeyPair> GenerateReleaseKeyPair();

// The public half of `secret_key` (64 bytes) in hexadecimal.
std::string ReleasePublicKeyHex(std::string_view secret_key);

// The signature (128 hexadecimal digits) of the offer of `version` at `url` with `sha256`
// for `platform`, over release_message::ReleaseMessage, with `secret_key` (64 bytes, as
// ServiceConfig::release_signing_key holds it). Fails on a field holding a line break or a
// key of the wrong size.
Result<std::string> SignReleaseOffer(std::string_view secret_key, std::string_view platform,
                                     std::string_view version, std::string_view url,
                                     std::string_view sha256);

// Writes a new key pair's secret key to a new file at `path` (mode 0600; refused when
// anything is there already, a link included) and returns the pair.
//   "release key <path>: <reason>"
Result<ReleaseKeyPair> WriteReleaseKeyFile(const std::string& path);

}  // namespace torvik::service
