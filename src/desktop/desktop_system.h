#pragma once

#include <memory>
#include <string>

#include "base/asio.h"
#include "base/error.h"
#include "core/bridge.h"
#include "desktop/instance_guard.h"
#include "desktop/main_loop.h"
#include "desktop/tray.h"
#include "desktop/window.h"
#include "notify/notifier.h"
#include "ui_bundle/bundle.h"

namespace torvik::desktop {

// One system's desktop pieces, behind the interfaces of desktop/; each system has its own
// (linux/desktop_system.cpp), and tests a fake. Init first; the GUI's pieces (loop, window,
// tray, fatal error) on the thread that called Init.
class DesktopSystem {
 public:
  virtual ~DesktopSystem() = default;

  // Sets the GUI up on this thread. Fails with a text for the user when it cannot (no
  // display to show a window on).
  virtual Error Init() = 0;
  virtual std::unique_ptr<MainLoop> NewMainLoop() = 0;
  // `bridge` and `page` must outlive the window. `automation`: lets a WebDriver drive the
  // window's web view (tests only).
  virtual std::unique_ptr<Window> NewWindow(asio::any_io_executor executor, core::Bridge& bridge,
                                            const ui_bundle::Bundle& page, WindowHooks hooks,
                                            bool automation) = 0;
  virtual std::unique_ptr<Tray> NewTray(TrayActions actions) = 0;
  // The system's toasts: Send shows one and returns at once; a toast that cannot be shown is
  // dropped.
  virtual std::shared_ptr<notify::Notifier> NewToasts() = 0;
  virtual std::unique_ptr<InstanceGuard> NewInstanceGuard() = 0;
  // Shows a modal error message and returns once the user has closed it (fatal_error.h).
  virtual void ShowFatalError(const std::string& title, const std::string& message) = 0;
};

// This system's desktop pieces.
std::unique_ptr<DesktopSystem> ThisDesktopSystem();

}  // namespace torvik::desktop
