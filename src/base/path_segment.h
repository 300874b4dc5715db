#pragma once

#include <string>
#include <string_view>

namespace torvik {

// `text` as exactly one path segment: each byte other than the ASCII letters, digits and
// "-._~" written as % and two upper-case hexadecimal digits, so that a "/", "?", "#" or "%"
// inside it cannot change the path.
std::string EncodePathSegment(std::string_view text);

}  // namespace torvik
