#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/tray.h"

// GTK's types, without its headers.
typedef struct _AppIndicator AppIndicator;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GtkWidget GtkWidget;

namespace torvik::desktop {

// The icon in the desktop's notification area with the application's menu. It registers
// with the desktop's tray host over D-Bus (falling back to the older system tray where there
// is none) and lives on the GTK main loop: create, use and destroy it on the GTK main thread,
// after gtk_init.
class AppIndicatorTray : public Tray {
 public:
  // How long the icon may take to register with a tray host on the bus before the tray
  // registers it itself (see tray.cpp).
  static constexpr std::chrono::milliseconds kRegistrationGrace{3000};

  explicit AppIndicatorTray(TrayActions actions,
                            std::chrono::milliseconds registration_grace = kRegistrationGrace);
  ~AppIndicatorTray() override;  // Stop()
  AppIndicatorTray(const AppIndicatorTray&) = delete;
  AppIndicatorTray& operator=(const AppIndicatorTray&) = delete;

  // Removes the icon and its menu; no action is called afterwards. A second call does
  // nothing.
  void Stop() override;

 private:
  static void Activated(GtkWidget* item, void* tray);
  static void HostAppeared(GDBusConnection*, const char* name, const char* owner, void* tray);
  static void HostVanished(GDBusConnection*, const char* name, void* tray);
  static int CheckRegistration(void* tray);

  TrayActions actions_;
  std::chrono::milliseconds registration_grace_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  unsigned host_watch_ = 0;
  bool host_present_ = false;
  unsigned registration_check_ = 0;
};

// Where the tray looks for its icon besides the system's icon themes: the committed icons of
// the source tree when `program` was built in this build tree and runs from it, "" (the
// system's themes only) when it is installed.
std::string TrayIconThemePath(std::string_view program);

}  // namespace torvik::desktop
