#pragma once

#include <string>
#include <string_view>

namespace torvik::core {

// The invite token in what the user pasted or the deep link carried: a bare token, the
// service's join link (https or http form of `service_base_url` followed by "/join/"), the
// deep link "torvik://join/<token>", or any other link whose last path piece is the token.
// A known prefix is cut off and the rest returned as it is (a trailing "/" stays); other
// links give their last non-empty path piece; anything else is returned trimmed.
std::string ExtractInviteToken(std::string_view text, std::string_view service_base_url);

}  // namespace torvik::core
