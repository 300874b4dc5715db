/*
 * Serves release downloads from one folder. Names are first checked against a short byte
 * whitelist, and the media type follows the name's suffix. The file is opened read-only without
 * following a final symbolic link, then fstat confirms it is a regular file. A null result means
 * nothing sendable by that name; an error carries the system's reason.
 */
#include "release_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace torvik::service {

bool IsReleaseFileName(std::string_view name) {
  // A leading dot rules out ".", ".." and hidden files; since "/" is not allowed, no name can
  // leave the folder.
  if (name.empty() || name.size() > 255 || name.front() == '.') return false;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '.' && c != '_' && c != '-' && c != '+' && c != '~') {
      return false;
    }
  }
  return true;
}

std::string ReleaseContentType(std::string_view name) {
  if (name.ends_with(".deb")) return "application/vnd.debian.binary-package";
  return "application/octet-stream";
}

Result<std::shared_ptr<BodyFile>> OpenReleaseFile(const std::string& folder,
                                                  const std::string& name) {
  const std::string path = folder + "/" + name;
  // O_NONBLOCK: a FIFO put there must not hold the request up (it is refused below).
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A missing file, a final symbolic link (ELOOP under O_NOFOLLOW) or a non-folder in the path
    // all read as absent, not as failures.
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) {
      return std::shared_ptr<BodyFile>();
    }
    return Errorf("open %s: %s", path, std::strerror(errno));
  }
  auto file = std::make_shared<BodyFile>(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Errorf("stat %s: %s", path, std::strerror(errno));
  // Folders and FIFOs open successfully but stop here as absent.
  if (!S_ISREG(info.st_mode)) return std::shared_ptr<BodyFile>();
  return file;
}

}  // namespace torvik::service
