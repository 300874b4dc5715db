#include <windows.h>

#include <string>

#include "platform/hardware_ids.h"
#include "platform/process_runner.h"
#include "platform/windows/hardware_ids.h"
#include "platform/windows/wide_text.h"

namespace torvik::platform {
namespace {

// %COMPUTERNAME% as UTF-8 (the name may hold letters outside the ANSI code page); empty when
// it is not set.
std::string ComputerName() {
  wchar_t wide[256];
  const DWORD n = GetEnvironmentVariableW(L"COMPUTERNAME", wide, 256);
  if (n == 0 || n >= 256) return "";
  return Narrow(std::wstring_view(wide, n));
}

}  // namespace

Result<std::vector<std::string>> CollectHardwareIds() {
  return CollectWindowsHWIDParts(SystemProcessRunner(), ComputerName());
}

}  // namespace torvik::platform
