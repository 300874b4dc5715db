#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace torvik::platform {

// The full path of this user's settings file, "torvik.lan/config.json" inside the user's
// configuration folder as the environment names it; an error when it names none.
Result<std::string> ConfigFilePath();

// The rule of ConfigFilePath on Linux, from the values of $XDG_CONFIG_HOME and $HOME:
// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config.
Result<std::string> LinuxConfigFilePath(std::string_view xdg_config_home, std::string_view home);

// The rule of ConfigFilePath on Windows, from the value of %AppData%.
Result<std::string> WindowsConfigFilePath(std::string_view app_data);

// Replaces the file at `path` with `data` so that a reader sees either the old content or
// the new, never a mix: the data goes to a new file beside it (readable and writable by the
// owner only), is flushed to disk and then renamed over `path`. Missing folders are created
// first, accessible to the owner only. On failure the old file is left as it was and no
// temporary file stays behind.
Error WritePrivateFile(const std::string& path, std::string_view data);

}  // namespace torvik::platform
