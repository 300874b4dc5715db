#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace torvik::service {

// Argon2id with libsodium's interactive limits: slow and memory-hungry on purpose, so call
// these on threads of their own, never on the event loop.
Result<std::string> HashPassword(std::string_view password);
bool PasswordMatches(const std::string& hash, std::string_view password);
// A hash as HashPassword makes them, of a random password that nobody knows, made on the
// first call and the same for the rest of the process. Sign-ins of accounts that do not
// exist, or have no password, are checked against it, so that they take as long as any
// other and their answer's timing does not tell which accounts exist. "" when it could not
// be made (out of memory).
const std::string& DummyPasswordHash();

// A new bearer token: 32 random bytes, base64url without padding.
std::string NewBearerToken();
// What the store keeps of a token: its SHA-256 as 64 lower-case hexadecimal digits.
std::string TokenHash(std::string_view token);
// `bytes` random bytes, base64url without padding.
std::string RandomUrlToken(size_t bytes);
// A new room invite code: 16 random bytes as 26 characters of Crockford's base32
// (0123456789ABCDEFGHJKMNPQRSTVWXYZ), which people can read out and type without telling
// letters from look-alike digits, and which is its own InviteCodeKey.
std::string NewInviteCode();

}  // namespace torvik::service
