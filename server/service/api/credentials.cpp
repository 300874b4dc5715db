/*
 * Wraps libsodium for the service's secrets: Argon2id password hashes and their checks, random
 * tokens in base64url or base32, and SHA-256 digests of bearer tokens. HashPassword,
 * PasswordMatches and the random generators start libsodium first, which libsodium allows to be
 * repeated. Hashing reports failure as an error or as false, while the random generators abort,
 * since they have no value to return.
 */
#include "credentials.h"

#include <sodium.h>

#include <cstdint>
#include <vector>

namespace torvik::service {

Result<std::string> HashPassword(std::string_view password) {
  if (sodium_init() < 0) return Error::New("hash password: libsodium did not start");
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return Error::New("hash password: out of memory");
  }
  return std::string(out);
}

bool PasswordMatches(const std::string& hash, std::string_view password) {
  // An empty hash never matches, so a failed DummyPasswordHash turns every such check into a
  // mismatch.
  if (hash.empty() || sodium_init() < 0) return false;
  // crypto_pwhash_str_verify returns 0 only on a match.
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

const std::string& DummyPasswordHash() {
  static const std::string hash = [] {
    auto made = HashPassword(RandomUrlToken(32));
    // On failure the hash stays "" for the rest of the process.
    return made ? std::move(*made) : std::string();
  }();
  return hash;
}

std::string RandomUrlToken(size_t bytes) {
  if (sodium_init() < 0) abort();  // no randomness: nothing safe to hand out
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  // The encoded length counts a terminating NUL, and the cut at that NUL leaves the text: 32 bytes
  // give 43 characters.
  std::string out(sodium_base64_ENCODED_LEN(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

std::string NewInviteCode() {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  if (sodium_init() < 0) abort();  // no randomness: nothing safe to hand out
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  // 128 bits in 26 groups of five, the most significant first; the last group holds the
  // final three bits and two zero bits.
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char byte : raw) {
    // Only the pending low bits matter; higher bits shifted past them are masked off by the & 31.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(buffer >> bits) & 31];
    }
  }
  // After 25 full groups, 3 bits remain; shifting left by 2 pads them with zeros.
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::string NewBearerToken() { return RandomUrlToken(32); }

std::string TokenHash(std::string_view token) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  // sodium_bin2hex writes a NUL-terminated string of 64 digits.
  return hex;
}

}  // namespace torvik::service
