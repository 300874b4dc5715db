/*
 * Finds a Linux hardware identifier by reading the machine id files and then the host name, and
 * returns one labelled part from the first source that gives a usable value. Every read goes
 * through a FileReader, so tests can point the code at a folder of their own. ReadValue trims each
 * file's content and passes it through a predicate. RootedFileReader joins its root to the path
 * and reads the file with open/read up to a size cap. CollectHardwareIds runs the collector
 * against the real root.
 */
#include "platform/linux/hardware_ids.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "platform/hardware_ids.h"
#include "platform/linux/errno_text.h"

namespace torvik::platform {
namespace {

// Longer files are cut at this size rather than rejected.
constexpr size_t kMaxFileSize = 64 * 1024;

// True when `s` without separators is empty or one character repeated.
bool IsOneRepeatedChar(std::string_view s) {
  // The first kept character sets `seen`, so empty or separator-only input returns true; "00-00"
  // gives true and "ab" gives false.
  std::optional<char> seen;
  for (char c : s) {
    if (c == '-' || c == '.' || c == ':' || IsAsciiSpace(c)) continue;
    if (seen && *seen != c) return false;
    seen = c;
  }
  return true;
}

// The trimmed content of `path`, or nothing when it cannot be read or `usable` rejects it.
template <class F>
std::optional<std::string> ReadValue(FileReader& files, std::string_view path, F usable) {
  auto content = files.Read(std::string(path));
  if (!content.ok()) return std::nullopt;
  const std::string_view value = TrimAsciiSpace(*content);
  if (value.empty() || !usable(value)) return std::nullopt;
  return std::string(value);
}

// This rejects an all-zero id such as "0000…", which counts as one repeated character.
bool IsMeaningfulMachineID(std::string_view id) {
  return id != "uninitialized" && !IsOneRepeatedChar(id);
}

bool IsMeaningfulHostName(std::string_view name) {
  return name != "(none)" && name != "localhost" && name != "localhost.localdomain";
}

}  // namespace

Result<std::string> RootedFileReader::Read(const std::string& path) {
  std::string full = root_;
  // Drops one slash at the join: root "/" with "/etc/machine-id" gives "/etc/machine-id", and
  // "/tmp/x/" gives "/tmp/x/etc/machine-id".
  if (!full.empty() && full.back() == '/' && !path.empty() && path.front() == '/') full.pop_back();
  full += path;

  const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %q: %s", path, ErrnoText(errno));
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      // Keeps only the room left below the cap: after 63 KiB, a 4096-byte read keeps 1024 bytes,
      // reaches the cap and stops.
      content.append(buf, std::min(static_cast<size_t>(n), kMaxFileSize - content.size()));
      if (content.size() == kMaxFileSize) break;
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // errno is saved before close, which may overwrite it; EINTR instead goes round the loop
      // again.
      const int err = errno;
      ::close(fd);
      return Errorf("read %q: %s", path, ErrnoText(err));
    }
  }
  ::close(fd);
  return content;
}

Result<std::vector<std::string>> CollectLinuxHWIDParts(FileReader& files) {
  auto machine_id = ReadValue(files, kMachineIDPath, IsMeaningfulMachineID);
  // The D-Bus copy is read only when /etc/machine-id is unreadable, empty or rejected.
  if (!machine_id) machine_id = ReadValue(files, kDbusMachineIDPath, IsMeaningfulMachineID);
  // Returning here means the host name is never read when a machine id exists.
  if (machine_id) return std::vector<std::string>{"machine-id:" + *machine_id};
  if (auto host = ReadValue(files, kHostNamePath, IsMeaningfulHostName)) {
    return std::vector<std::string>{"host:" + *host};
  }
  return NoHardwareIdentifiers();
}

Result<std::vector<std::string>> CollectHardwareIds() {
  RootedFileReader files;
  return CollectLinuxHWIDParts(files);
}

}  // namespace torvik::platform
