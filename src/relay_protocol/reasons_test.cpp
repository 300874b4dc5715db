/*
 * Pins the Reason wire texts in both directions: each reason writes its exact text and reads back
 * to itself, and texts that merely resemble one, by case, padding, prefix, suffix or a trailing
 * NUL, read as kOther.
 */
#include "relay_protocol/reasons.h"

#include <gtest/gtest.h>

#include <string>

namespace torvik::relay_protocol {
namespace {

// The texts are the protocol: a client of an older or newer build reads them.
TEST(ReasonsTest, EachReasonHasItsWireTextAndReadsBack) {
  // Literal texts rather than ReasonText calls, so a change to any wire text fails here.
  const std::pair<Reason, const char*> table[] = {
      {Reason::kRoomFull, "room is full"},
      {Reason::kRoomPaused, "room is paused"},
      {Reason::kRoomDeleted, "room deleted"},
      {Reason::kRemovedFromRoom, "removed from the room"},
      {Reason::kOldAddress, "the token is for an old address"},
      {Reason::kRoomStateUnavailable, "room state is unavailable, try again"},
      {Reason::kOtherRoom, "the token is for another room"},
      {Reason::kOtherAddress, "the token is for another address"},
      {Reason::kAddressHeld, "address is held by another member"},
      {Reason::kReplaced, "replaced by a newer connection"},
      {Reason::kInvalidToken, "invalid token"},
      {Reason::kInvalidTokenSignature, "invalid token signature"},
      {Reason::kTokenExpired, "token expired"},
  };
  for (const auto& [reason, text] : table) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ReasonText(reason), text);
    // Parsing the written text must give the same reason back.
    EXPECT_EQ(ParseReason(text), reason);
  }
}

TEST(ReasonsTest, OtherTextsStayOtherAndNothingMatchesInPart) {
  const char* other[] = {
      "",
      "invalid hello: hello is not JSON",
      "unsupported protocol version 2",
      "Room is full",
      "room is full ",
      "relay error: room is full",
      "room is full, try later",
  };
  for (const char* text : other) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseReason(text), Reason::kOther);
  }
  // Thirteen bytes, the full text plus a NUL; compared with its length, it matches no reason.
  EXPECT_EQ(ParseReason(std::string_view("room is full\0", 13)), Reason::kOther);
  EXPECT_EQ(ReasonText(Reason::kOther), "");
}

}  // namespace
}  // namespace torvik::relay_protocol
