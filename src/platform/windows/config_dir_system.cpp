// The settings file on Windows: %AppData% and an atomic replace with MoveFileExW.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "platform/config_dir.h"
#include "platform/windows/wide_text.h"

namespace torvik::platform {
namespace {

// Turns a Windows error code into its system message, for example "rename <path>: Access is
// denied."
Error SystemError(std::string_view op, std::string_view path, DWORD code) {
  return Errorf("%s %s: %s", op, path, std::error_code(code, std::system_category()).message());
}

}  // namespace

Result<std::string> ConfigFilePath() {
  // A missing variable becomes "", which WindowsConfigFilePath rejects with its "%AppData% is not
  // defined" error.
  const wchar_t* app_data = _wgetenv(L"AppData");
  return WindowsConfigFilePath(app_data ? Narrow(app_data) : std::string());
}

// The folders inherit the owner-only access of the user's profile.
Error WritePrivateFile(const std::string& path, std::string_view data) {
  // Shared by all calls in the process; together with the process id it gives each write its own
  // temporary name.
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path target(Widen(path));
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  // The missing folders are created first, because CreateFileW does not create parent folders.
  if (ec) return Errorf("mkdir %s: %s", Narrow(target.parent_path().native()), ec.message());

  // The temporary file sits next to the target, on the same volume, so the later move is a rename
  // and not a copy.
  const std::wstring tmp = target.native() + L".tmp-" + std::to_wstring(GetCurrentProcessId()) +
                           L"-" + std::to_wstring(counter++);
  // CREATE_NEW fails if the name already exists, and a share mode of 0 keeps other openers out
  // while the file is written.
  HANDLE file = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return SystemError("open", path, GetLastError());
  Error err;
  DWORD written = 0;
  // A short write counts as a failure, the same as a failed call.
  if (!WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) ||
      written != data.size()) {
    err = SystemError("write", Narrow(tmp), GetLastError());
  } else if (!FlushFileBuffers(file)) {
    // The data is flushed before the rename, so the target name never points to contents that are
    // not yet on disk.
    err = SystemError("sync", Narrow(tmp), GetLastError());
  }
  CloseHandle(file);
  // The move runs only after the handle is closed and nothing has failed;
  // MOVEFILE_REPLACE_EXISTING swaps out the old file in one step.
  if (!err && !MoveFileExW(tmp.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = SystemError("rename", path, GetLastError());
  }
  // On any failure the temporary file is removed, and the old target, if there was one, is left
  // untouched.
  if (err) DeleteFileW(tmp.c_str());
  return err;
}

}  // namespace torvik::platform
