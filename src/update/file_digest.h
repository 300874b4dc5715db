#pragma once

#include <string>

#include "base/result.h"

namespace torvik::update {

// The SHA-256 of the file at `path` as 64 lower-case hexadecimal digits, read in pieces so
// that a large file is never held in memory. Errors: "open <path>: <reason>",
// "read <path>: <reason>".
Result<std::string> FileSHA256Hex(const std::string& path);

}  // namespace torvik::update
