/*
 * Backs the start-up guards with Win32 calls. SystemAdminCheck and SystemWindows adapt
 * AllocateAndInitializeSid, CheckTokenMembership and the window functions to the interfaces, and
 * each argument-free wrapper builds one of them on the stack per call. Handles travel as uintptr_t
 * and are cast back to PSID or HWND at every system call. RelaunchAsAdmin reads this program's
 * path, lets RelaunchAsAdminCall shape the call, and passes the result to ShellExecuteW.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <algorithm>

#include "platform/windows/startup_guards.h"

namespace torvik::platform {
namespace {

// UTF-16 texts as the wide functions take them (wchar_t is 16 bits wide on Windows).
const wchar_t* Wide(const std::u16string& text) {
  // The pointer is valid only while `text` lives unchanged, so every caller keeps its string alive
  // across the system call.
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

HWND Handle(uintptr_t window) { return reinterpret_cast<HWND>(window); }

class SystemAdminCheck : public AdminCheckApi {
 public:
  std::optional<uintptr_t> AllocateSid(const SidSpec& spec) override {
    SID_IDENTIFIER_AUTHORITY authority;
    std::copy(spec.authority.begin(), spec.authority.end(), authority.Value);
    // AllocateAndInitializeSid takes exactly eight sub-authority values. Unused slots stay zero,
    // and the count passed says how many are in use, which is 2 for the Administrators group.
    DWORD sub[8] = {};
    std::copy(spec.sub_authorities.begin(), spec.sub_authorities.end(), sub);
    PSID sid = nullptr;
    if (!AllocateAndInitializeSid(&authority, static_cast<BYTE>(spec.sub_authorities.size()),
                                  sub[0], sub[1], sub[2], sub[3], sub[4], sub[5], sub[6], sub[7],
                                  &sid)) {
      return std::nullopt;
    }
    return reinterpret_cast<uintptr_t>(sid);
  }
  std::optional<bool> IsMember(uintptr_t sid) override {
    BOOL member = FALSE;
    // A null token makes the system check the calling thread's token, which is the process token
    // when the thread is not impersonating.
    if (!CheckTokenMembership(nullptr, reinterpret_cast<PSID>(sid), &member)) return std::nullopt;
    return member != FALSE;
  }
  void FreeSid(uintptr_t sid) override { ::FreeSid(reinterpret_cast<PSID>(sid)); }
};

class SystemWindows : public WindowApi {
 public:
  uintptr_t FindTopLevelByClass(std::u16string_view class_name) override {
    const std::u16string name(class_name);
    return reinterpret_cast<uintptr_t>(FindWindowExW(nullptr, nullptr, Wide(name), nullptr));
  }
  void Show(uintptr_t window, int command) override { ShowWindow(Handle(window), command); }
  void SetForeground(uintptr_t window) override { SetForegroundWindow(Handle(window)); }
  uint32_t ProcessOf(uintptr_t window) override {
    DWORD process = 0;
    GetWindowThreadProcessId(Handle(window), &process);
    return process;
  }
  void ForEachTopLevel(const std::function<bool(uintptr_t window)>& visit) override {
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
          // EnumWindows takes a plain function pointer, so the capture-free lambda recovers
          // `visit` through the LPARAM. Answering FALSE stops the enumeration.
          const auto& visit = *reinterpret_cast<const std::function<bool(uintptr_t)>*>(param);
          return visit(reinterpret_cast<uintptr_t>(window)) ? TRUE : FALSE;
        },
        reinterpret_cast<LPARAM>(&visit));
  }
  std::u16string ClassName(uintptr_t window, size_t buffer) override {
    std::u16string name(buffer, u'\0');
    const int n = GetClassNameW(Handle(window), reinterpret_cast<wchar_t*>(name.data()),
                                static_cast<int>(buffer));
    // GetClassNameW copies at most buffer - 1 units plus the terminator and returns the count
    // copied. The string is cut to that count, or emptied when the call fails and returns 0.
    name.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return name;
  }
};

}  // namespace

bool IsAdmin() {
  SystemAdminCheck api;
  return IsAdmin(api);
}

void RelaunchAsAdmin(const std::vector<std::u16string>& args) {
  std::u16string path(MAX_PATH, u'\0');
  const DWORD n = GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(path.data()),
                                     static_cast<DWORD>(path.size()));
  // When the path is too long, the system fills the buffer and returns its size, so n >= size
  // returns without launching from a cut path.
  if (n == 0 || n >= path.size()) return;
  path.resize(n);
  const auto call = RelaunchAsAdminCall(path, args);
  if (!call) return;
  // Empty parameters and directory become null pointers, so the shell receives none rather than an
  // empty string.
  ShellExecuteW(nullptr, Wide(call->verb), Wide(call->file),
                call->parameters.empty() ? nullptr : Wide(call->parameters),
                call->directory.empty() ? nullptr : Wide(call->directory), call->show);
}

bool EnsureSingleInstance() {
  SystemWindows windows;
  return EnsureSingleInstance(
      [](std::u16string_view name) -> uint32_t {
        const std::u16string text(name);
        // Kept open for the life of the process: the lock lasts exactly as long as we do.
        CreateMutexW(nullptr, FALSE, Wide(text));
        // GetLastError is read straight after CreateMutexW, before any other call can overwrite
        // it. It holds the already-exists code when another instance has created the name.
        return GetLastError();
      },
      windows);
}

uintptr_t FindMainWindow() {
  SystemWindows windows;
  return FindMainWindow(windows, GetCurrentProcessId());
}

void ShowFatalError(std::u16string_view title, std::u16string_view message) {
  const std::u16string caption(title), text(message);
  MessageBoxW(nullptr, Wide(text), Wide(caption), kFatalErrorBoxStyle);
}

}  // namespace torvik::platform
