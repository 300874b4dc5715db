#pragma once

#include <string>

#include "base/result.h"

namespace torvik::service {

// The relay token secret kept at `path`, made on first use: 32 random bytes as 64
// hexadecimal digits in a new file of mode 0600. The file appears whole or not at all, so
// two processes starting at once end up with the same secret. An existing file is read as
// the relay reads --secret-file: refused when other users may read or write it.
Result<std::string> LoadOrCreateRelaySecret(const std::string& path);

}  // namespace torvik::service
