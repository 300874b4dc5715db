#pragma once

#include <cstdint>
#include <string_view>

namespace torvik::relay_protocol {

// Why the relay refuses a member (the auth response's or the "error" message's "reason") or
// ends its session (the close frame's reason). On the wire each is its exact text below;
// the relay writes them from this list and the client reads them back into it. Other
// refusals carry details of their own ("invalid hello: ...", "unsupported protocol version
// 2"): they read as kOther and stay readable only as text.
enum class Reason : uint8_t {
  kOther,
  kRoomFull,
  kRoomPaused,
  kRoomDeleted,
  kRemovedFromRoom,
  kOldAddress,
  kRoomStateUnavailable,
  kOtherRoom,
  kOtherAddress,
  kAddressHeld,
  kReplaced,
  kInvalidToken,
  kInvalidTokenSignature,
  kTokenExpired,
};

// The wire text of `reason`; "" for kOther.
constexpr std::string_view ReasonText(Reason reason) {
  switch (reason) {
    case Reason::kOther:
      return "";
    case Reason::kRoomFull:
      return "room is full";
    case Reason::kRoomPaused:
      return "room is paused";
    case Reason::kRoomDeleted:
      return "room deleted";
    case Reason::kRemovedFromRoom:
      return "removed from the room";
    case Reason::kOldAddress:
      return "the token is for an old address";
    case Reason::kRoomStateUnavailable:
      return "room state is unavailable, try again";
    case Reason::kOtherRoom:
      return "the token is for another room";
    case Reason::kOtherAddress:
      return "the token is for another address";
    case Reason::kAddressHeld:
      return "address is held by another member";
    case Reason::kReplaced:
      return "replaced by a newer connection";
    case Reason::kInvalidToken:
      return "invalid token";
    case Reason::kInvalidTokenSignature:
      return "invalid token signature";
    case Reason::kTokenExpired:
      return "token expired";
  }
  return "";
}

// The reason whose wire text is exactly `text`; kOther for any other text (never a match
// on a part of it).
Reason ParseReason(std::string_view text);

}  // namespace torvik::relay_protocol
