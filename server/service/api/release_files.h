#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "service/http/exchange.h"

namespace torvik::service {

// Whether `name` may be asked for under /downloads/: a plain file name of at most 255 bytes
// made of letters, digits and ". _ - + ~" (what package and installer names use), not
// starting with a dot. Everything else (slashes, "..", hidden files, spaces, other bytes) is
// refused before the file system is asked.
bool IsReleaseFileName(std::string_view name);

// The media type of a release file by its name: the Debian package type for ".deb", else
// application/octet-stream.
std::string ReleaseContentType(std::string_view name);

// Opens `name` in `folder` for sending: only a regular file that is not a symbolic link.
// Null when there is no such file there (or something else by that name); other failures
// carry the system's reason. `name` must pass IsReleaseFileName.
Result<std::shared_ptr<BodyFile>> OpenReleaseFile(const std::string& folder,
                                                  const std::string& name);

}  // namespace torvik::service
