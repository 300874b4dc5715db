// The update hand-off on Windows: an installer run silently by a batch script that the
// client starts without a console window just before it quits.
#include <windows.h>

#include <vector>

#include "base/format.h"
#include "platform/update_handoff.h"
#include "platform/windows/update_handoff.h"
#include "platform/windows/wide_text.h"

namespace torvik::platform {
namespace {

// Formats the failed step with the thread's last Windows error code, so it must run right after
// the failing call, before another call can replace that code.
Error LastError(const char* what) {
  return Errorf("%s: windows error %d", what, static_cast<int>(::GetLastError()));
}

// The Windows answers for the shared update hand-off: fixed installer and script names, the batch
// text from WindowsUpdateScript, and a start through cmd.exe that is not waited for.
class WindowsUpdateHandoff final : public UpdateHandoff {
 public:
  std::string Platform() const override { return "windows"; }
  std::string InstallerName() const override { return std::string(kWindowsInstallerName); }
  std::string ScriptName() const override { return std::string(kWindowsScriptName); }
  std::string ScriptDir() const override { return ""; }
  std::string ScriptText(const std::string& installer, const std::string& install_dir,
                         const std::string&) const override {
    return WindowsUpdateScript(installer, install_dir);
  }
  std::filesystem::perms ScriptPerms() const override {
    return std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
  }
  Result<std::string> ExecutablePath() const override {
    // 32768 wide characters holds the longest extended-length path. A return equal to the buffer
    // size means the name was cut, which counts as an error rather than a short path.
    std::wstring path(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size()) return LastError("executable path");
    path.resize(n);
    return Narrow(path);
  }
  Error Start(const std::string& script) override {
    const DetachedLaunch launch = WindowsUpdateLaunch(script);
    // The interpreter from the system folder, never one found through the search path.
    wchar_t system_dir[MAX_PATH];
    // n is the path length without the terminator; a value of MAX_PATH or more means the buffer
    // was too small, so the call fails rather than use a partial folder.
    const UINT n = ::GetSystemDirectoryW(system_dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return LastError("system folder");
    std::wstring program = std::wstring(system_dir, n) + L"\\" + Widen(launch.program);
    std::wstring line = Widen(WindowsCommandLine(launch.program, launch.args));
    // CreateProcessW may write into its command-line buffer, so the line is copied into a
    // writable, null-terminated vector.
    std::vector<wchar_t> mutable_line(line.begin(), line.end());
    mutable_line.push_back(L'\0');

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Together with the no-window creation flag, this asks for the window to stay hidden.
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(program.c_str(), mutable_line.data(), nullptr, nullptr, FALSE,
                          launch.creation_flags, nullptr, nullptr, &startup, &info)) {
      return LastError("start cmd.exe");
    }
    // Not waited for: the script outlives the client.
    ::CloseHandle(info.hThread);
    ::CloseHandle(info.hProcess);
    return {};
  }
};

}  // namespace

UpdateHandoff& SystemUpdateHandoff() {
  static WindowsUpdateHandoff handoff;
  return handoff;
}

}  // namespace torvik::platform
