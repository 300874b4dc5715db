/*
 * Issues and verifies relay tokens: the claims JSON, base64url-encoded without padding, then a dot
 * and the base64url HMAC-SHA256 of that encoded text under a shared secret. IssueRelayToken checks
 * the claims with CheckClaims, builds the JSON and hands it to SignClaimsText. VerifyRelayToken
 * reverses this: it checks the signature before it decodes or parses the payload, then reads the
 * claims with the same rules and compares expires with the given time. Most failures return one
 * shared invalid-token error; a bad signature and expiry get their own reasons.
 */
#include "token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "address.h"
#include "base/format.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "relay_protocol/reasons.h"

namespace torvik::relay {
namespace {

namespace json = boost::json;

// The base64url alphabet; a character's index is its 6-bit value, shared by encoder and decoder.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Shifts bytes into bits and emits 6 bits at a time, padding the last group with zero bits and
// writing no '='. For example, the byte 'A' (65) gives 16 then 16, "QQ".
std::string Base64UrlEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : data) {
    bits = bits << 8 | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out += kAlphabet[(bits >> count) & 0x3f];
    }
  }
  if (count > 0) out += kAlphabet[(bits << (6 - count)) & 0x3f];
  return out;
}

// Strict: no padding, no other characters, unused trailing bits must be zero, so that
// every byte string has exactly one encoding.
bool Base64UrlDecode(std::string_view text, std::string* out) {
  // A length of 4n+1 characters leaves at most 6 bits over, never a whole byte.
  if (text.size() % 4 == 1) return false;
  out->clear();
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    size_t value = kAlphabet.find(c);
    if (value == std::string_view::npos) return false;
    bits = bits << 6 | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      *out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  // Checks the leftover bits: "QQ" leaves 4 zero bits after the byte 65 and passes, while "QR"
  // leaves 0001 and is rejected.
  return (bits & ((1u << count) - 1)) == 0;
}

// HMAC-SHA256 gives 32 bytes, the signature size the verifier requires.
std::array<unsigned char, 32> Sign(std::string_view data, std::string_view secret) {
  std::array<unsigned char, 32> mac{};
  unsigned int size = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &size);
  return mac;
}

Error CheckClaims(const RelayClaims& claims) {
  if (claims.room.empty()) return Error::New("no room");
  if (claims.user.empty()) return Error::New("no user");
  if (auto prefix = ParseIpv4Prefix(claims.ip); !prefix) return prefix.error();
  if (claims.capacity < 1) return Errorf("capacity %d is below 1", claims.capacity);
  if (claims.bandwidth_bps < 0) return Error::New("negative bandwidth");
  if (claims.issued < 0) return Error::New("negative issue time");
  return Error();
}

bool IsValidUtf8(std::string_view text) {
  char32_t rune;
  while (!text.empty()) {
    size_t n = DecodeUtf8(text, &rune);
    // A decoded length of 0 marks an invalid sequence; empty text counts as valid.
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

// Built once on first use; the message is the protocol's reason text for an invalid token.
const Error& InvalidToken() {
  static const Error error =
      Error::New(std::string(relay_protocol::ReasonText(relay_protocol::Reason::kInvalidToken)));
  return error;
}

bool ReadString(const json::object& object, std::string_view key, std::string* out) {
  const json::value* v = object.if_contains(key);
  if (!v || !v->is_string()) return false;
  *out = std::string(v->get_string());
  return true;
}

bool ReadInt(const json::object& object, std::string_view key, int64_t* out) {
  const json::value* v = object.if_contains(key);
  // Only values held as int64 pass: fractions, exponents and integers beyond the int64 range are
  // not read.
  if (!v || !v->is_int64()) return false;
  *out = v->get_int64();
  return true;
}

}  // namespace

Result<std::string> IssueRelayToken(const RelayClaims& claims, std::string_view secret) {
  if (secret.empty()) return Error::New("issue relay token: no secret");
  if (auto err = CheckClaims(claims)) return Error::Wrap("issue relay token", err);
  json::object object;
  // Tokens of rooms without a limit read exactly as before the limit existed.
  if (claims.bandwidth_bps > 0) object["bandwidth_bps"] = claims.bandwidth_bps;
  object["capacity"] = claims.capacity;
  object["expires"] = claims.expires;
  object["ip"] = claims.ip;
  // issued is likewise left out when 0.
  if (claims.issued > 0) object["issued"] = claims.issued;
  object["room"] = claims.room;
  object["user"] = claims.user;
  // The relay reads the claims with a validating parser: refuse what it would not read back
  // (texts that are not valid UTF-8).
  for (std::string_view text : {std::string_view(claims.room), std::string_view(claims.user)}) {
    if (!IsValidUtf8(text)) return Error::New("issue relay token: claims are not valid UTF-8");
  }
  // boost::json keeps insertion order, so the keys are serialized in the alphabetical order set
  // above.
  return SignClaimsText(json::serialize(object), secret);
}

// The MAC covers the encoded payload text, not the JSON, so the verifier can check it before
// decoding anything.
std::string SignClaimsText(std::string_view claims_json, std::string_view secret) {
  std::string payload = Base64UrlEncode(claims_json);
  auto mac = Sign(payload, secret);
  return payload + "." +
         Base64UrlEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

Result<RelayClaims> VerifyRelayToken(std::string_view token, std::string_view secret,
                                     WallTime now) {
  // An empty secret would make every token forgeable: refuse them all.
  if (secret.empty()) return InvalidToken();
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return InvalidToken();
  std::string_view payload = token.substr(0, dot);
  std::string signature;
  if (!Base64UrlDecode(token.substr(dot + 1), &signature) || signature.size() != 32) {
    return InvalidToken();
  }
  auto mac = Sign(payload, secret);
  // CRYPTO_memcmp takes the same time wherever the bytes differ; a mismatch gets its own reason.
  if (CRYPTO_memcmp(mac.data(), signature.data(), mac.size()) != 0) {
    return Error::New(
        std::string(relay_protocol::ReasonText(relay_protocol::Reason::kInvalidTokenSignature)));
  }

  std::string text;
  if (!Base64UrlDecode(payload, &text)) return InvalidToken();
  boost::system::error_code ec;
  json::value value = ParseJsonLimited(text, ec);
  if (ec || !value.is_object()) return InvalidToken();
  const json::object& object = value.get_object();
  RelayClaims claims;
  // Room, user, ip, capacity and expires are required with exact JSON types; CheckClaims then
  // applies the same rules as at issue.
  if (!ReadString(object, "room", &claims.room) || !ReadString(object, "user", &claims.user) ||
      !ReadString(object, "ip", &claims.ip) || !ReadInt(object, "capacity", &claims.capacity) ||
      !ReadInt(object, "expires", &claims.expires) || CheckClaims(claims)) {
    return InvalidToken();
  }
  // Optional fields: when absent, the field keeps its value from RelayClaims; when present, it
  // must be a non-negative integer.
  if (object.contains("bandwidth_bps") &&
      (!ReadInt(object, "bandwidth_bps", &claims.bandwidth_bps) || claims.bandwidth_bps < 0)) {
    return InvalidToken();
  }
  if (object.contains("issued") &&
      (!ReadInt(object, "issued", &claims.issued) || claims.issued < 0)) {
    return InvalidToken();
  }
  int64_t now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Expiry is exclusive: a token with expires 1000 is still valid at 999 s and rejected at 1000.
  if (now_seconds >= claims.expires)
    return Error::New(
        std::string(relay_protocol::ReasonText(relay_protocol::Reason::kTokenExpired)));
  return claims;
}

}  // namespace torvik::relay
