#include <windows.h>

#include <string>

#include "platform/hardware_ids.h"
#include "platform/process_runner.h"
#include "platform/windows/hardware_ids.h"

namespace torvik::platform {
namespace {

// %COMPUTERNAME% as UTF-8 (the name may hold letters outside the ANSI code page); empty when
// it is not set.
std::string ComputerName() {
  wchar_t wide[256];
  const DWORD n = GetEnvironmentVariableW(L"COMPUTERNAME", wide, 256);
  if (n == 0 || n >= 256) return "";
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  if (size <= 0) return "";
  std::string name(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), name.data(), size, nullptr, nullptr);
  return name;
}

}  // namespace

Result<std::vector<std::string>> CollectHardwareIds() {
  return CollectWindowsHWIDParts(SystemProcessRunner(), ComputerName());
}

}  // namespace torvik::platform
