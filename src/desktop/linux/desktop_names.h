#pragma once

#include <string>

namespace torvik::desktop {

// How the Linux desktop knows the client: the name of its .desktop file, of its icon and of
// its windows' class.
inline constexpr const char* kDesktopName = "torvik-lan";
// The name it shows: the tray's title, the toasts' application.
inline constexpr const char* kAppName = "torvik.lan";

// The path of the running program ("" when it cannot be read).
std::string ThisProgram();

}  // namespace torvik::desktop
