#include "platform/linux/update_script.h"

#include "base/format.h"

namespace torvik::platform {

std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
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
