#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The Windows form of the update hand-off as plain functions, so that it is tested on every
// platform: the batch script, and how it is started.
namespace torvik::platform {

inline constexpr std::string_view kWindowsInstallerName = "torvik_new.exe";
inline constexpr std::string_view kWindowsScriptName = "torvik_update.bat";

// CREATE_NO_WINDOW: the command interpreter gets no console window.
inline constexpr uint32_t kCreateNoWindow = 0x08000000;

// The batch script that waits 4 seconds (no key cuts it short), runs `installer` silently
// into `install_dir` and waits for it, deletes the installer, starts the new "torvik.exe"
// from `install_dir` without waiting and deletes itself. Lines end with a bare line feed,
// the last one too.
std::string WindowsUpdateScript(std::string_view installer, std::string_view install_dir);

// A program started without waiting for it, with its creation flags.
struct DetachedLaunch {
  std::string program;
  std::vector<std::string> args;
  uint32_t creation_flags = 0;

  bool operator==(const DetachedLaunch&) const = default;
};

// cmd.exe /C <script>, without a console window.
DetachedLaunch WindowsUpdateLaunch(const std::string& script);

// The command line CreateProcess gets for `program` and `args`: each part quoted as the C
// runtime splits a command line (only when it holds a space, a tab or a quote, or is empty),
// joined by spaces.
std::string WindowsCommandLine(const std::string& program, const std::vector<std::string>& args);

}  // namespace torvik::platform
