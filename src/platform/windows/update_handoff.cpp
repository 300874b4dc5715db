// The logic half of the update hand-off on Windows (the batch script, its launch and the
// command line), built and tested on every system; update_handoff_system.cpp runs it.
#include "platform/windows/update_handoff.h"

#include "base/format.h"

namespace torvik::platform {
namespace {

// The script as a printf format: the first %s is the installer, the second the install
// folder, and %% stands for one % in the file.
constexpr const char* kScriptFormat =
    "@echo off\n"
    "setlocal\n"
    "set \"INSTALLER=%s\"\n"
    "set \"INSTALLDIR=%s\"\n"
    "timeout /t 4 /nobreak >nul\n"
    "start /wait \"\" \"%%INSTALLER%%\" /VERYSILENT /DIR=\"%%INSTALLDIR%%\"\n"
    "del \"%%INSTALLER%%\" 2>nul\n"
    "start \"\" \"%%INSTALLDIR%%\\torvik.exe\"\n"
    "del \"%%~f0\"\n";

// One argument as the C runtime reads it back: backslashes are literal except before a
// quote, where they (and the quote) are escaped.
std::string QuoteArgument(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    quoted.append(backslashes, '\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, '\\');  // before the closing quote
  quoted.push_back('"');
  return quoted;
}

}  // namespace

std::string WindowsUpdateScript(std::string_view installer, std::string_view install_dir) {
  return Format(kScriptFormat, std::string(installer), std::string(install_dir));
}

DetachedLaunch WindowsUpdateLaunch(const std::string& script) {
  return {.program = "cmd.exe", .args = {"/C", script}, .creation_flags = kCreateNoWindow};
}

std::string WindowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = QuoteArgument(program);
  for (const auto& arg : args) line += " " + QuoteArgument(arg);
  return line;
}

}  // namespace torvik::platform
