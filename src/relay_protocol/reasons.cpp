/*
 * Reads wire text back into a Reason: the whole text is compared with ReasonText of each reason
 * from kRoomFull through kTokenExpired, in enum order.
 */
#include "relay_protocol/reasons.h"

namespace torvik::relay_protocol {

Reason ParseReason(std::string_view text) {
  if (text.empty()) return Reason::kOther;
  for (auto i = static_cast<uint8_t>(Reason::kRoomFull);
       i <= static_cast<uint8_t>(Reason::kTokenExpired); ++i) {
    const auto reason = static_cast<Reason>(i);
    if (ReasonText(reason) == text) return reason;
  }
  return Reason::kOther;
}

}  // namespace torvik::relay_protocol
