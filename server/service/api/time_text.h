#pragma once

#include <cstdint>
#include <string>

namespace torvik::service {

// Unix seconds as an RFC 3339 date-time in UTC: "2026-05-21T10:00:00Z".
std::string Rfc3339(int64_t unix_seconds);

}  // namespace torvik::service
