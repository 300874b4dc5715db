#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace torvik::tunnel {

// The relay's answer to the hello.
struct AuthResponse {
  std::string Status;  // "ok" on success
  std::string User;
  std::string Reason;
};

// What the client reads while it waits for "ready" after the join.
struct SetupReply {
  std::string Type;
  std::string Reason;
};

// The first message on a new connection: {"capabilities":[],"token":...,"version":1}.
std::string HelloMessage(std::string_view relay_token);
// {"ip":...,"room":...,"type":"join"}; `virtual_ip` is the bare address.
std::string JoinMessage(std::string_view virtual_ip, std::string_view room_id);

// Decode one JSON payload into a record. Keys match regardless of letter case; missing keys
// leave the field empty; unknown keys are ignored. A payload that is not JSON, or not an
// object (null reads as an empty object), or a field of the wrong type is an error.
Error DecodeRelayJSON(std::string_view payload, AuthResponse& out);
Error DecodeRelayJSON(std::string_view payload, SetupReply& out);

}  // namespace torvik::tunnel
