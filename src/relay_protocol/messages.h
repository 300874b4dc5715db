#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace torvik::relay_protocol {

// The control messages of the relay protocol, both directions. Every message is one
// WebSocket text message holding one JSON object, written as compact JSON with the keys in
// ascending order by either end. A connection goes:
//
//   client: hello        relay: auth response
//   client: join         relay: "ready" or "error"
//   relay:  "peers", then "peer_joined" / "peer_left" while the member stays
//
// The relay reads strictly (DecodeHello, DecodeJoin); the client reads leniently
// (DecodeRelayJSON) so that a newer relay may add keys.

// The one protocol version there is.
inline constexpr int64_t kProtocolVersion = 1;

// --- the client's messages ----------------------------------------------------------------

// The client's first message: {"capabilities":[],"token":"...","version":1}.
struct Hello {
  std::string token;
  int64_t version = 0;
};

// The client's second message: {"ip":"10.66.0.7","room":"r1","type":"join"}.
struct JoinRequest {
  std::string ip;
  std::string room;
};

// {"capabilities":[],"token":...,"version":1}
std::string EncodeHello(std::string_view relay_token);
// {"ip":...,"room":...,"type":"join"}; `virtual_ip` is the bare address.
std::string EncodeJoin(std::string_view virtual_ip, std::string_view room_id);

// Fails on anything but a JSON object with a string "token" and an integer "version";
// "capabilities", when present, must be an array. Unknown keys are ignored. Error texts
// never contain the token.
Result<Hello> DecodeHello(std::string_view text);

// Fails on anything but a JSON object whose "type" is "join" and whose "ip" and "room" are
// strings (absent ones read as empty).
Result<JoinRequest> DecodeJoin(std::string_view text);

// --- the relay's messages -----------------------------------------------------------------

struct PeerRecord {
  std::string ip;
  std::string user;
};

// The relay's answer to the hello, as the client reads it.
struct AuthResponse {
  std::string Status;  // "ok" on success
  std::string User;
  std::string Reason;  // a refusal's text (refusal.h names the fixed ones)
};

// What the client reads while it waits for "ready" after the join.
struct SetupReply {
  std::string Type;
  std::string Reason;
};

// {"reason":"...","status":"ok","user":"alice"}
std::string EncodeAuthResponse(std::string_view status, std::string_view user,
                               std::string_view reason);
// {"type":"ready"}
std::string EncodeReady();
// {"reason":"room is full","type":"error"}
std::string EncodeError(std::string_view reason);
// {"peers":[{"ip":"10.66.0.1","user":"alice"}],"type":"peers"}
std::string EncodePeers(const std::vector<PeerRecord>& peers);
// {"ip":"10.66.0.2","type":"peer_joined","user":"bob"}
std::string EncodePeerJoined(std::string_view ip, std::string_view user);
// {"ip":"10.66.0.2","type":"peer_left"}
std::string EncodePeerLeft(std::string_view ip);

// Decode one of the relay's payloads into a record. Keys match regardless of letter case;
// missing keys leave the field empty; unknown keys are ignored. A payload that is not JSON,
// or not an object (null reads as an empty object), or a field of the wrong type is an error.
Error DecodeRelayJSON(std::string_view payload, AuthResponse& out);
Error DecodeRelayJSON(std::string_view payload, SetupReply& out);

}  // namespace torvik::relay_protocol
