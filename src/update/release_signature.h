#pragma once

#include <string_view>

#include "base/error.h"

namespace torvik::update {

// The release key built into this client (TORVIK_RELEASE_PUBLIC_KEY at configure time):
// 64 hexadecimal digits of an Ed25519 public key, or "" in a build without one, which then
// installs no update.
std::string_view BuiltInReleaseKey();

// Checks `signature_hex` (128 hexadecimal digits, any letter case) as the Ed25519 signature
// of `message` by `public_key_hex`. The empty error when it verifies; otherwise:
//   "this build has no release key: updates are off"   an empty key
//   "release key: not an Ed25519 public key"            a malformed key
//   "release signature: missing"                        an empty signature
//   "release signature: malformed"                      not 128 hexadecimal digits
//   "release signature: does not verify"
Error VerifyReleaseSignature(std::string_view public_key_hex, std::string_view message,
                             std::string_view signature_hex);

}  // namespace torvik::update
