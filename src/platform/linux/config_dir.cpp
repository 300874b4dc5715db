/*
 * Finds the config file's path from $XDG_CONFIG_HOME or $HOME, and writes files that only their
 * owner can read. WritePrivateFile first creates missing directories with mode 0700. It then
 * writes into a mkstemp file next to the target, fsyncs it and renames it over the target. Finally
 * it fsyncs the directory, and on any failure before the rename it removes the temporary file.
 */
#include "platform/config_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "platform/linux/errno_text.h"

namespace torvik::platform {
namespace {

// "open /x/config.json: permission denied"
Error ErrnoError(std::string_view op, std::string_view path, int err) {
  return Errorf("%s %s: %s", op, path, ErrnoText(err));
}

// "a" gives ".", "/a" gives "/", and "/x/config.json" gives "/x".
std::string DirName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `dir` and its missing parents with mode 0700.
Error MakeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : ErrnoError("mkdir", dir, ENOTDIR);
  }
  // The recursion stops where DirName returns its own input, at "/" or ".".
  if (const std::string parent = DirName(dir); parent != dir) {
    if (Error err = MakeDirs(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // EEXIST on a path that is now a directory counts as success.
    if (err == EEXIST && IsDir(dir)) return {};  // created meanwhile by someone else
    return ErrnoError("mkdir", dir, err);
  }
  return {};
}

// 0, or the errno of the failed write.
int WriteAll(int fd, std::string_view data) {
  // write may take only part of the data, so the loop continues from the first unwritten byte.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

Result<std::string> LinuxConfigFilePath(std::string_view xdg_config_home, std::string_view home) {
  std::string dir;
  // A relative $XDG_CONFIG_HOME is ignored and $HOME is used instead.
  if (!xdg_config_home.empty() && xdg_config_home[0] == '/') {
    dir = xdg_config_home;
  } else if (!home.empty()) {
    dir = std::string(home) + "/.config";
  } else {
    return Error::New("$XDG_CONFIG_HOME and $HOME are not defined");
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Trailing slashes are trimmed, so "/cfg//" becomes "/cfg". A lone "/" becomes empty, so the
  // result is "/torvik.lan/config.json", without a double slash.
  if (dir == "/") dir.clear();
  return dir + "/torvik.lan/config.json";
}

Result<std::string> ConfigFilePath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  return LinuxConfigFilePath(xdg ? xdg : "", home ? home : "");
}

Error WritePrivateFile(const std::string& path, std::string_view data) {
  if (Error err = MakeDirs(DirName(path))) return err;

  std::string tmp = path + ".tmp-XXXXXX";
  // The temporary file lies in the target's directory, so the rename stays within one file system.
  const int fd = ::mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return ErrnoError("open", path, errno);
  Error err;
  if (const int e = WriteAll(fd, data)) {
    err = ErrnoError("write", tmp, e);
  } else if (::fsync(fd) != 0) {
    err = ErrnoError("sync", tmp, errno);
  }
  // A close failure is reported only when nothing failed before it.
  if (::close(fd) != 0 && !err) err = ErrnoError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = ErrnoError("rename", path, errno);
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable; the new content is in place either way.
  if (const int dir = ::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace torvik::platform
