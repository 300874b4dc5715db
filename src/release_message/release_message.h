#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace torvik::release_message {

// The first line of every signed release offer: a signature made for anything else never
// verifies as an offer.
inline constexpr std::string_view kReleaseSignatureDomain = "torvik.lan release offer v1";

// The text that a release offer's Ed25519 signature covers: kReleaseSignatureDomain, then
// the platform, version, download URL and SHA-256 (hexadecimal, as offered), each on a line
// of its own ending in "\n". The service signs it (torvik-server) and the client verifies
// it, so both build it here. A field holding a line break or NUL is refused, since it could
// move text from one field into the next:
//   "release <field>: contains a line break"
Result<std::string> ReleaseMessage(std::string_view platform, std::string_view version,
                                   std::string_view url, std::string_view sha256);

}  // namespace torvik::release_message
