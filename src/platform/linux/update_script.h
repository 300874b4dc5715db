#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/process_runner.h"

// The Linux form of the update hand-off: the release is a Debian package, installed by a
// POSIX sh script that runs once the client has ended.
namespace torvik::platform {

inline constexpr std::string_view kLinuxInstallerName = "torvik_new.deb";
inline constexpr std::string_view kLinuxScriptName = "torvik_update.sh";
// The client's Debian package (CPACK_DEBIAN_CLIENT_PACKAGE_NAME in cmake/Packaging.cmake).
inline constexpr std::string_view kLinuxPackageName = "torvik-lan";
// The folder the update works in: inside $XDG_RUNTIME_DIR, else a new one under the
// temporary folder whose name starts with this and ends in six random characters.
inline constexpr std::string_view kLinuxPrivateDirName = "torvik.lan";

// The programs the script runs, by absolute path (tests put stubs in their place).
struct LinuxUpdatePrograms {
  std::string pkexec = "/usr/bin/pkexec";
  std::string apt_get = "/usr/bin/apt-get";
  std::string client = "/usr/bin/torvik";
};

// The script that waits until the process `pid` is gone, installs `package` with
// "pkexec apt-get install -y" (the user is asked for the administrator's password), deletes
// the package, starts the new client in a session of its own and deletes itself
// (`script`). Every path is single-quoted, so no character in it means anything to the
// shell. Its output goes nowhere: no one reads it once the client has ended.
std::string LinuxUpdateScript(std::string_view package, std::string_view script, int pid,
                              const LinuxUpdatePrograms& programs = {});

// The command that starts the script in a session of its own and returns at once
// ("setsid --fork"), so that the script outlives the client and no signal to the client's
// process group reaches it. The shell is /bin/sh, not one found through $PATH.
Command LinuxUpdateLaunch(const std::string& script);

// The command that prints the Package and Version fields of the package file `package`
// ("Package: torvik-lan\nVersion: 0.8.0-1\n"), by the program's absolute path.
Command LinuxPackageFieldsCommand(const std::string& package);

// Checks the output of LinuxPackageFieldsCommand: the package must be kLinuxPackageName, and
// its version `version` itself or `version` with a Debian revision ("0.8.0" or
// "0.8.0-1"); no epoch. Otherwise:
//   "package: no Package field" / "package: no Version field"
//   "package: \"<name>\" is not torvik-lan"
//   "package: version \"<v>\" is not the offered \"<version>\""
Error CheckLinuxPackageFields(std::string_view output, std::string_view version);

// The update's own folder, where only this user can write or read: $runtime_dir/torvik.lan
// when `runtime_dir` is an absolute path (made 0700 when missing; an existing one must be a
// folder, not a link, owned by this user and closed to others), else a new folder made by
// mkdtemp under `temp_dir` ("torvik.lan-XXXXXX", mode 0700). Errors carry the path:
//   "update folder <path>: <reason>"
Result<std::string> LinuxPrivateDir(std::string_view runtime_dir, std::string_view temp_dir);

// Creates `path` with O_CREAT|O_EXCL|O_NOFOLLOW and mode 0600 (not widened by the umask):
// fails when anything is at `path`, a link included. "create <path>: <reason>"
Result<std::FILE*> CreateExclusiveFile(const std::string& path);

// `text` in single quotes, each quote inside written as '\''.
std::string ShellQuote(std::string_view text);

}  // namespace torvik::platform
