#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/hardware_ids.h"

namespace torvik::identity {

// The machine's hardware identifier: a stable text that stays on this machine. Servers get
// ServerHWID of it, never the identifier itself. It is the SHA-256 digest of a few hardware and
// system values (the "parts") joined with "|", written as 64 lower-case hexadecimal digits. Which
// values are taken depends on the operating system (platform::CollectHardwareIds); the same machine
// gives the same identifier on every run. Computing it blocks the calling thread (it reads files or
// runs short-lived tools), so it runs once, at start-up, on a BlockingPool.
Result<std::string> CollectHWID();

// The parts of this machine, in their fixed order; the platform's collector picks them.
Result<std::vector<std::string>> CollectHWIDParts();

// "no hardware identifiers found", as the platform's collectors return it.
using platform::NoHardwareIdentifiers;

// The identifier of collected parts: "collect hwid parts: <cause>" when collecting failed,
// else the digest of the parts (see HashHWIDParts).
Result<std::string> HWIDFromParts(const Result<std::vector<std::string>>& parts);

// SHA-256 over the bytes of the parts joined with "|" (nothing before the first part or
// after the last), as 64 lower-case hexadecimal digits, high nibble of each byte first.
// Fails only when the crypto library cannot compute the digest.
Result<std::string> HashHWIDParts(const std::vector<std::string>& parts);

// What stands for the identifier when collecting it failed.
inline constexpr std::string_view kUnknownHWID = "unknown";

// The identifier one server gets: HMAC-SHA256 keyed by the machine's identifier `hwid` over
// kServerHWIDLabel followed by ServerOrigin(base_url), as 64 lower-case hexadecimal digits.
// Stable for that server however its address is written, and of no use to any other: a
// server that learns it can neither recover the identifier nor compute another server's
// value. The in-process mock (base URL "") gets the value of origin "".
// kUnknownHWID stays as it is: its digest would give every such machine one convincing value.
// Fails only when the crypto library cannot compute the digest.
inline constexpr std::string_view kServerHWIDLabel = "torvik.lan server hwid v1\n";
Result<std::string> ServerHWID(std::string_view hwid, std::string_view base_url);

}  // namespace torvik::identity
