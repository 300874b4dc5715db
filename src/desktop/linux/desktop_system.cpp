// The Linux desktop: GTK's main loop and window with WebKitGTK, the tray over
// StatusNotifierItem, libnotify's toasts and the instance guard's lock and socket.
#include "desktop/desktop_system.h"

#include <gtk/gtk.h>

#include "desktop/fatal_error.h"
#include "desktop/linux/desktop_names.h"
#include "desktop/linux/main_loop.h"
#include "desktop/linux/toasts.h"
#include "desktop/linux/tray.h"
#include "desktop/linux/window_shell.h"

namespace torvik::desktop {
namespace {

class LinuxDesktopSystem : public DesktopSystem {
 public:
  Error Init() override {
    g_set_prgname(kDesktopName);
    g_set_application_name(kAppName);
    if (!gtk_init_check(nullptr, nullptr)) {
      return Error::New(
          "cannot open a display (neither DISPLAY nor WAYLAND_DISPLAY leads to one); start it "
          "with --headless to run without a window");
    }
    // Not before gtk_init, which would drop it. The windows' class then matches the .desktop
    // file.
    gdk_set_program_class(kDesktopName);
    // Run from the build tree, the window and the toasts find the icon among the committed
    // ones.
    if (const std::string theme_path = TrayIconThemePath(ThisProgram()); !theme_path.empty()) {
      gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), theme_path.c_str());
    }
    return Error();
  }

  std::unique_ptr<MainLoop> NewMainLoop() override { return std::make_unique<GtkMainLoop>(); }

  std::unique_ptr<Window> NewWindow(asio::any_io_executor executor, core::Bridge& bridge,
                                    const ui_bundle::Bundle& page, WindowHooks hooks,
                                    bool automation) override {
    return std::make_unique<WindowShell>(std::move(executor), bridge, page, std::move(hooks),
                                         automation);
  }

  std::unique_ptr<Tray> NewTray(TrayActions actions) override {
    return std::make_unique<AppIndicatorTray>(std::move(actions));
  }

  std::shared_ptr<notify::Notifier> NewToasts() override { return std::make_shared<Toasts>(); }

  std::unique_ptr<InstanceGuard> NewInstanceGuard() override { return desktop::NewInstanceGuard(); }

  void ShowFatalError(const std::string& title, const std::string& message) override {
    desktop::ShowFatalError(title, message);
  }
};

}  // namespace

std::unique_ptr<DesktopSystem> ThisDesktopSystem() {
  return std::make_unique<LinuxDesktopSystem>();
}

}  // namespace torvik::desktop
