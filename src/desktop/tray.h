#pragma once

#include <functional>

namespace torvik::desktop {

// What the tray menu's entries call, on the GUI thread.
struct TrayActions {
  std::function<void()> on_open;        // "Открыть"
  std::function<void()> on_disconnect;  // "Отключиться"
  std::function<void()> on_quit;        // "Выйти"
};

// The icon in the system's notification area with the application's menu. Create, use and
// destroy it on the GUI thread.
class Tray {
 public:
  virtual ~Tray() = default;
  // Removes the icon and its menu; no action is called afterwards. A second call does
  // nothing.
  virtual void Stop() = 0;
};

}  // namespace torvik::desktop
