#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/process_runner.h"

// The Linux form of the update hand-off: the release is a Debian package, installed by a
// POSIX sh script that runs once the client has ended.
namespace torvik::platform {

inline constexpr std::string_view kLinuxInstallerName = "torvik_new.deb";
inline constexpr std::string_view kLinuxScriptName = "torvik_update.sh";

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

// `text` in single quotes, each quote inside written as '\''.
std::string ShellQuote(std::string_view text);

}  // namespace torvik::platform
