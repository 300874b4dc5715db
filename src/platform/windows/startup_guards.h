#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The Windows start-up guards and the main-window search as plain logic over small
// interfaces, so that they are built and tested on every platform; startup_guards_system.cpp
// gives them the system's functions. Texts are UTF-16, as the system's wide functions take
// them.
namespace torvik::platform {

// The named mutex that only one instance holds, in the system's global namespace.
inline constexpr std::u16string_view kInstanceMutexName = u"Global\\torvik.lan-single-instance";
// The class the shell registers for the main window; the second start and the taskbar icon
// find the window by it.
inline constexpr std::u16string_view kMainWindowClass = u"torvik.lan.MainWindow";

// The last error of a create call that opened an object that already existed.
inline constexpr uint32_t kErrorAlreadyExists = 183;
// Show commands.
inline constexpr int kShowNormal = 1;
inline constexpr int kShowRestore = 9;
// The fatal-error box: the error icon with the single OK button.
inline constexpr uint32_t kFatalErrorBoxStyle = 0x10;
// The buffer, in UTF-16 units with the terminating zero, that window class names are read
// into; a longer name comes back cut to one unit less.
inline constexpr size_t kClassNameBuffer = 256;

// The built-in Administrators group: authority NT, the built-in domain, the administrators
// alias.
struct SidSpec {
  std::array<uint8_t, 6> authority;
  std::vector<uint32_t> sub_authorities;
  bool operator==(const SidSpec&) const = default;
};
const SidSpec& AdministratorsSid();

// What isAdmin needs of the system. Allocate answers a handle to the identifier, nothing when
// it cannot be built; IsMember nothing when the question itself failed.
class AdminCheckApi {
 public:
  virtual ~AdminCheckApi() = default;
  virtual std::optional<uintptr_t> AllocateSid(const SidSpec& sid) = 0;
  virtual std::optional<bool> IsMember(uintptr_t sid) = 0;
  virtual void FreeSid(uintptr_t sid) = 0;
};

// Whether this process runs with administrator rights: only when the identifier was built,
// the question succeeded and the answer is yes. The identifier is freed on every way out.
bool IsAdmin(AdminCheckApi& api);

// The shell call that starts a program elevated.
struct ShellExecuteCall {
  std::u16string verb;
  std::u16string file;
  std::u16string parameters;  // "" passes none
  std::u16string directory;   // "" passes none
  int show = 0;
  bool operator==(const ShellExecuteCall&) const = default;
};

// The arguments after the program path joined by single spaces, without quoting.
std::u16string RelaunchParameters(const std::vector<std::u16string>& args);
// relaunchAsAdmin: the program at `program_path` with the verb "runas", those parameters,
// no working folder and the normal show command. Nothing when the program's path is not
// known: the process then ends without starting anything.
std::optional<ShellExecuteCall> RelaunchAsAdminCall(std::u16string_view program_path,
                                                    const std::vector<std::u16string>& args);

// What the window search needs of the system. Windows are opaque handles; 0 is none.
class WindowApi {
 public:
  virtual ~WindowApi() = default;
  // The first top-level window of this class (any title, any process); 0 when none.
  virtual uintptr_t FindTopLevelByClass(std::u16string_view class_name) = 0;
  virtual void Show(uintptr_t window, int command) = 0;
  virtual void SetForeground(uintptr_t window) = 0;
  virtual uint32_t ProcessOf(uintptr_t window) = 0;
  // Calls `visit` for every top-level window in the system's order until it answers false.
  virtual void ForEachTopLevel(const std::function<bool(uintptr_t window)>& visit) = 0;
  // The window's class name as read into a buffer of `buffer` units (cut to buffer - 1).
  virtual std::u16string ClassName(uintptr_t window, size_t buffer) = 0;
};

// bringExistingToFront: restores and activates the first main window of any process, when
// there is one.
void BringExistingToFront(WindowApi& api);

// ensureSingleInstance: `create_mutex` creates or opens the named mutex (keeping it for the
// life of the process) and answers the system's last error. True when this is the only
// instance; false when another one runs, after bringing its window to the front.
bool EnsureSingleInstance(const std::function<uint32_t(std::u16string_view name)>& create_mutex,
                          WindowApi& api);

// findMainWindow: this process's main window, found by class first and else by walking the
// top-level windows; 0 when it has none.
uintptr_t FindMainWindow(WindowApi& api, uint32_t this_process);

// The same over the system's functions; only Windows builds have them
// (startup_guards_system.cpp).
bool IsAdmin();
// Starts this program elevated with `args` (the arguments after the program path).
void RelaunchAsAdmin(const std::vector<std::u16string>& args);
bool EnsureSingleInstance();
uintptr_t FindMainWindow();
// A modal message box without owner: `message` under the caption `title`, error icon, OK.
void ShowFatalError(std::u16string_view title, std::u16string_view message);

}  // namespace torvik::platform
