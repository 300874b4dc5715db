/*
 * Builds the pieces of the Linux update hand-off and keeps no state. It produces the sh script
 * text with every path single-quoted, and the commands that launch the script and read a package's
 * fields through dpkg-deb. It checks those fields against the offered version, makes the
 * owner-only folder the update works in, and creates the release file exclusively. Each function
 * returns a string, a Command, an Error or a Result for the caller to act on.
 */
#include "platform/linux/update_script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/format.h"

namespace torvik::platform {

std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Inside single quotes the shell takes every character literally except the quote itself, so
      // each quote closes the string, adds an escaped quote and reopens: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

std::string LinuxUpdateScript(std::string_view package, std::string_view script, int pid,
                              const LinuxUpdatePrograms& programs) {
  // `kill -0` is the shell's own: it asks whether the process exists without signalling it.
  return Format(
      "#!/bin/sh\n"
      "exec </dev/null >/dev/null 2>&1\n"
      "package=%s\n"
      "while kill -0 %d; do /bin/sleep 1; done\n"
      "%s %s install -y \"$package\"\n"
      "/bin/rm -f \"$package\"\n"
      "/usr/bin/setsid --fork %s\n"
      "/bin/rm -f %s\n",
      ShellQuote(package), pid, ShellQuote(programs.pkexec), ShellQuote(programs.apt_get),
      ShellQuote(programs.client), ShellQuote(script));
}

Command LinuxUpdateLaunch(const std::string& script) {
  return {.program = "/usr/bin/setsid", .args = {"--fork", "/bin/sh", script}};
}

}  // namespace torvik::platform

namespace torvik::platform {
namespace {

// The value of the field `name` in dpkg-deb's "Name: value" lines; nullopt when absent.
std::optional<std::string_view> PackageField(std::string_view output, std::string_view name) {
  while (!output.empty()) {
    const size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // With no newline left, the rest is taken as the last line and output is emptied, so a final
    // line without a newline is still read.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    // The name must be followed directly by ':', so "Package" does not match a line like
    // "Package-X: y"; the first matching line wins. The size test keeps line[name.size()] in
    // range.
    if (line.size() > name.size() && line.substr(0, name.size()) == name &&
        line[name.size()] == ':') {
      std::string_view value = line.substr(name.size() + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // A trailing '\r' is dropped too, so output with CRLF line ends still compares equal.
      while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) {
        value.remove_suffix(1);
      }
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

Command LinuxPackageFieldsCommand(const std::string& package) {
  return {.program = "/usr/bin/dpkg-deb", .args = {"--field", package, "Package", "Version"}};
}

Error CheckLinuxPackageFields(std::string_view output, std::string_view version) {
  const auto name = PackageField(output, "Package");
  if (!name) return Error::New("package: no Package field");
  const auto got = PackageField(output, "Version");
  if (!got) return Error::New("package: no Version field");
  if (*name != kLinuxPackageName) return Errorf("package: %q is not %s", *name, kLinuxPackageName);
  // The upstream version, then at most one Debian revision of letters, digits, "." and "+".
  bool matches = !version.empty() && got->substr(0, version.size()) == version;
  // Example with offered "0.8.0": "0.8.0-2+deb12u1" leaves "-2+deb12u1" and is accepted. "0.8.00"
  // leaves "0", which lacks the '-'. "0.8.0-" leaves only the dash. "1:0.8.0-1" already fails the
  // prefix test.
  if (matches && got->size() > version.size()) {
    const std::string_view revision = got->substr(version.size());
    matches = revision.size() > 1 && revision[0] == '-' &&
              revision.find_first_not_of(
                  "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.+", 1) ==
                  std::string_view::npos;
  }
  if (!matches) return Errorf("package: version %q is not the offered %q", *got, version);
  return Error();
}

Result<std::string> LinuxPrivateDir(std::string_view runtime_dir, std::string_view temp_dir) {
  if (!runtime_dir.empty() && runtime_dir.front() == '/') {
    const std::string dir = std::string(runtime_dir) + "/" + std::string(kLinuxPrivateDirName);
    // EEXIST is tolerated so a folder left by an earlier run is reused, but only after the checks
    // below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Errorf("update folder %s: %s", dir, std::strerror(errno));
    }
    struct stat st {};
    // lstat, not stat, so a symbolic link at the path is reported as not a folder instead of being
    // followed.
    if (::lstat(dir.c_str(), &st) != 0) {
      return Errorf("update folder %s: %s", dir, std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return Errorf("update folder %s: not a folder", dir);
    if (st.st_uid != ::getuid()) return Errorf("update folder %s: owned by another user", dir);
    // Any group or other permission bit refuses the folder; it is not tightened here.
    if ((st.st_mode & 077) != 0) return Errorf("update folder %s: open to other users", dir);
    return dir;
  }
  // An empty or relative temporary folder falls back to /tmp.
  std::string base = temp_dir.empty() || temp_dir.front() != '/' ? "/tmp" : std::string(temp_dir);
  std::string pattern = base + "/" + std::string(kLinuxPrivateDirName) + "-XXXXXX";
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder with mode 0700, so
  // pattern itself becomes the returned path.
  if (!::mkdtemp(pattern.data())) {
    return Errorf("update folder %s: %s", pattern, std::strerror(errno));
  }
  return pattern;
}

Result<std::FILE*> CreateExclusiveFile(const std::string& path) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return Errorf("create %s: %s", path, std::strerror(errno));
  // The umask may only have narrowed 0600; make it exactly that.
  ::fchmod(fd, S_IRUSR | S_IWUSR);
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    // errno is saved before close can change it.
    const int err = errno;
    ::close(fd);
    return Errorf("create %s: %s", path, std::strerror(err));
  }
  return file;
}

}  // namespace torvik::platform
