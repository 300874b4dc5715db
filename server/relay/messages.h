#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace torvik::relay {

// The control messages of the relay protocol, as the relay reads and writes them. Every
// message is one WebSocket text message holding one JSON object; the relay writes compact
// JSON with the keys in ascending order, as the client does.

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

struct PeerRecord {
  std::string ip;
  std::string user;
};

// The one protocol version there is.
inline constexpr int64_t kProtocolVersion = 1;

// Fails on anything but a JSON object with a string "token" and an integer "version";
// "capabilities", when present, must be an array. Unknown keys are ignored. Error texts
// never contain the token.
Result<Hello> DecodeHello(std::string_view text);

// Fails on anything but a JSON object whose "type" is "join" and whose "ip" and "room" are
// strings (absent ones read as empty).
Result<JoinRequest> DecodeJoin(std::string_view text);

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

}  // namespace torvik::relay
