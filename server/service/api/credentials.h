#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace torvik::service {

// Argon2id with libsodium's interactive limits: slow and memory-hungry on purpose, so call
// these on threads of their own, never on the event loop.
Result<std::string> HashPassword(std::string_view password);
bool PasswordMatches(const std::string& hash, std::string_view password);

// A new bearer token: 32 random bytes, base64url without padding.
std::string NewBearerToken();
// What the store keeps of a token: its SHA-256 as 64 lower-case hexadecimal digits.
std::string TokenHash(std::string_view token);
// `bytes` random bytes, base64url without padding (invite tokens).
std::string RandomUrlToken(size_t bytes);

}  // namespace torvik::service
