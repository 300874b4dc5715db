#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/result.h"

namespace torvik::relay {

// What a relay token grants: one member's place in one room until it expires.
struct RelayClaims {
  std::string room;      // the room ID
  std::string user;      // the name the relay knows the member by
  std::string ip;        // the member's virtual address with its prefix ("10.66.0.7/24")
  int64_t capacity = 0;  // how many members the room holds, the holder included
  int64_t expires = 0;   // Unix seconds; the token is refused from this second on
  // The room's bandwidth limit in bytes per second for each member; 0 for none (and then
  // the claim is left out of the token).
  int64_t bandwidth_bps = 0;
  // When the service issued the token (Unix seconds); 0 when the token does not say (then
  // the claim is left out). A relay that knows the room's state as of this second or later
  // need not ask again.
  int64_t issued = 0;

  friend bool operator==(const RelayClaims&, const RelayClaims&) = default;
};

// A relay token is
//
//   base64url(claims JSON) "." base64url(HMAC-SHA-256(secret, first part))
//
// without padding, so it is URL-safe and needs no escaping in JSON. The claims JSON is
// compact with sorted keys: {"capacity":2,"expires":1700000000,"ip":"10.66.0.7/24",
// "room":"r1","user":"alice"}, with "bandwidth_bps" first when the room has a limit and
// "issued" after "ip" when the issue time is given. The service
// and the relay share the secret; the relay checks tokens without a database.
//
// Fails when the secret is empty or the claims are not valid (empty room or user, an
// address that is not an IPv4 prefix, a capacity below 1).
Result<std::string> IssueRelayToken(const RelayClaims& claims, std::string_view secret);

// A token over `claims_json` exactly as given, signed under `secret`: for tests and
// fuzzers that need well-signed tokens with malformed claims.
std::string SignClaimsText(std::string_view claims_json, std::string_view secret);

// The claims of a token signed under `secret` that has not expired at `now`. The error
// texts are meant for the client: "invalid token", "invalid token signature",
// "token expired". The signature is compared in constant time and checked before the
// claims are read.
Result<RelayClaims> VerifyRelayToken(std::string_view token, std::string_view secret, WallTime now);

}  // namespace torvik::relay
