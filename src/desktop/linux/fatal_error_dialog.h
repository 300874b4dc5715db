#pragma once

#include <string>

namespace torvik::desktop {

// The title of the message shown when the window cannot start.
inline constexpr const char* kStartFailedTitle = "torvik.lan не удалось запустить";

// Shows a modal error message without an owner window: `message` as its text, `title` as its
// caption, the error icon and one OK button. Returns once the user has closed it. On the GTK
// main thread, after gtk_init.
void ShowFatalError(const std::string& title, const std::string& message);

}  // namespace torvik::desktop
