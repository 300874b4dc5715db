/*
 * Implements the start-up checks over the AdminCheckApi and WindowApi interfaces, so they behave
 * the same against the system and against a test double. IsAdmin allocates the group identifier,
 * asks about membership and frees the identifier. The relaunch helpers only build a
 * ShellExecuteCall value and start nothing themselves. EnsureSingleInstance and FindMainWindow
 * locate the main window by its registered class.
 */
#include "platform/windows/startup_guards.h"

namespace torvik::platform {

const SidSpec& AdministratorsSid() {
  // Built once on first use and kept for the life of the program, so the returned reference stays
  // valid.
  static const SidSpec sid{.authority = {0, 0, 0, 0, 0, 5}, .sub_authorities = {32, 544}};
  return sid;
}

bool IsAdmin(AdminCheckApi& api) {
  const std::optional<uintptr_t> sid = api.AllocateSid(AdministratorsSid());
  if (!sid) return false;
  const std::optional<bool> member = api.IsMember(*sid);
  // Freed before the answer is read, so a failed membership question (nullopt) still releases the
  // handle and then counts as not admin.
  api.FreeSid(*sid);
  return member.value_or(false);
}

std::u16string RelaunchParameters(const std::vector<std::u16string>& args) {
  std::u16string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) joined += u' ';
    joined += args[i];
  }
  return joined;
}

std::optional<ShellExecuteCall> RelaunchAsAdminCall(std::u16string_view program_path,
                                                    const std::vector<std::u16string>& args) {
  if (program_path.empty()) return std::nullopt;
  return ShellExecuteCall{.verb = u"runas",
                          .file = std::u16string(program_path),
                          .parameters = RelaunchParameters(args),
                          .directory = u"",
                          .show = kShowNormal};
}

void BringExistingToFront(WindowApi& api) {
  const uintptr_t window = api.FindTopLevelByClass(kMainWindowClass);
  if (window == 0) return;
  api.Show(window, kShowRestore);
  api.SetForeground(window);
}

bool EnsureSingleInstance(const std::function<uint32_t(std::u16string_view name)>& create_mutex,
                          WindowApi& api) {
  // Any error other than already-exists lets this instance run, including success (0) and a
  // failure to create the mutex.
  if (create_mutex(kInstanceMutexName) != kErrorAlreadyExists) return true;
  BringExistingToFront(api);
  return false;
}

uintptr_t FindMainWindow(WindowApi& api, uint32_t this_process) {
  // The class lookup may find another instance's window, so the process is checked. The slower
  // walk over every top-level window runs only when that lookup misses.
  if (const uintptr_t window = api.FindTopLevelByClass(kMainWindowClass);
      window != 0 && api.ProcessOf(window) == this_process) {
    return window;
  }
  uintptr_t found = 0;
  api.ForEachTopLevel([&](uintptr_t window) {
    if (api.ProcessOf(window) != this_process) return true;
    if (api.ClassName(window, kClassNameBuffer) != kMainWindowClass) return true;
    found = window;
    return false;
  });
  return found;
}

}  // namespace torvik::platform
