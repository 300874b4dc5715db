// The path rule of Windows: plain string logic, built on every system so that it is tested
// everywhere (config_dir_system.cpp holds the parts that call Windows).
#include "platform/config_dir.h"

namespace torvik::platform {

Result<std::string> WindowsConfigFilePath(std::string_view app_data) {
  if (app_data.empty()) return Error::New("%AppData% is not defined");
  std::string dir(app_data);
  while (dir.size() > 1 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir + "\\torvik.lan\\config.json";
}

}  // namespace torvik::platform
