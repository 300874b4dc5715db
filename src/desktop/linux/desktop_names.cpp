/*
 * Finds the running program's path by reading the /proc/self/exe link, giving an empty string when
 * that fails.
 */
#include "desktop/linux/desktop_names.h"

#include <filesystem>
#include <system_error>

namespace torvik::desktop {

std::string ThisProgram() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

}  // namespace torvik::desktop
