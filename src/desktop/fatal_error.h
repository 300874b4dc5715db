#pragma once

#include <string>

namespace torvik::desktop {

// Shows a modal error message without an owner window: `message` as its text, `title` as its
// caption, the error icon and one OK button. Returns once the user has closed it. On the
// thread of the system's GUI, once it is set up (Linux: the GTK main thread, after gtk_init).
// Each system has its own (linux/fatal_error.cpp: a GTK dialog).
void ShowFatalError(const std::string& title, const std::string& message);

}  // namespace torvik::desktop
