#include "desktop/linux/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <iterator>

#include "desktop/linux/desktop_names.h"

namespace torvik::desktop {
namespace {

// The name and object of a desktop's tray host on the session bus.
constexpr const char* kTrayHostName = "org.kde.StatusNotifierWatcher";
constexpr const char* kTrayHostPath = "/StatusNotifierWatcher";

// The menu, top to bottom; a null label is the separator.
struct Entry {
  const char* label;
  const char* tooltip;
  std::function<void()> TrayActions::*action;
};
const Entry kEntries[] = {
    {"Открыть", "Открыть torvik.lan", &TrayActions::on_open},
    {"Отключиться", "Выйти из комнаты", &TrayActions::on_disconnect},
    {nullptr, nullptr, nullptr},
    {"Выйти", "Закрыть приложение", &TrayActions::on_quit},
};

// Where the indicator exports its item: under its own folder, named after the id with every
// character but ASCII letters and digits made '_'.
std::string IndicatorItemPath(std::string id) {
  for (char& c : id) {
    if (!g_ascii_isalnum(c)) c = '_';
  }
  return "/org/ayatana/NotificationItem/" + id;
}

}  // namespace

std::string TrayIconThemePath(std::string_view program) {
  const std::string_view build_tree = TORVIK_BUILD_TREE "/";
  if (program.starts_with(build_tree)) return TORVIK_SOURCE_ICON_THEME_PATH;
  return "";
}

AppIndicatorTray::AppIndicatorTray(TrayActions actions,
                                   std::chrono::milliseconds registration_grace)
    : actions_(std::move(actions)), registration_grace_(registration_grace) {
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (size_t i = 0; i < std::size(kEntries); ++i) {
    const Entry& entry = kEntries[i];
    GtkWidget* item =
        entry.label ? gtk_menu_item_new_with_label(entry.label) : gtk_separator_menu_item_new();
    if (entry.label) {
      gtk_widget_set_tooltip_text(item, entry.tooltip);
      g_object_set_data(G_OBJECT(item), "torvik-entry", GSIZE_TO_POINTER(i));
      g_signal_connect(item, "activate", G_CALLBACK(&AppIndicatorTray::Activated), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  }
  gtk_widget_show_all(menu_);

  indicator_ = app_indicator_new(kDesktopName, kDesktopName, APP_INDICATOR_CATEGORY_COMMUNICATIONS);
  if (const std::string theme_path = TrayIconThemePath(ThisProgram()); !theme_path.empty()) {
    app_indicator_set_icon_theme_path(indicator_, theme_path.c_str());
  }
  app_indicator_set_title(indicator_, kAppName);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  host_watch_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kTrayHostName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                 &AppIndicatorTray::HostAppeared, &AppIndicatorTray::HostVanished,
                                 this, nullptr);
}

AppIndicatorTray::~AppIndicatorTray() { Stop(); }

void AppIndicatorTray::Stop() {
  if (!indicator_) return;
  g_bus_unwatch_name(host_watch_);
  host_watch_ = 0;
  if (registration_check_) g_source_remove(registration_check_);
  registration_check_ = 0;
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator_);
  indicator_ = nullptr;
  // No entry calls back into this object any more.
  g_signal_handlers_disconnect_by_data(menu_, this);
  gtk_container_foreach(
      GTK_CONTAINER(menu_),
      [](GtkWidget* item, gpointer tray) { g_signal_handlers_disconnect_by_data(item, tray); },
      this);
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
  menu_ = nullptr;
}

// The indicator asks for the session bus and starts watching the tray host's name at the same
// time. When the answer about the name comes first (a busy machine), it tries to reach the
// host without a bus and gives up for good: its item is on the bus, but the host never hears
// of it and the icon stays missing for the whole run (until the host itself restarts). So
// whenever a host appears, the icon gets a moment to register, and the tray tells the host
// about the item itself when it has not.
void AppIndicatorTray::HostAppeared(GDBusConnection*, const char*, const char*, void* tray) {
  auto* self = static_cast<AppIndicatorTray*>(tray);
  self->host_present_ = true;
  if (self->registration_check_) return;
  self->registration_check_ = g_timeout_add(static_cast<guint>(self->registration_grace_.count()),
                                            &AppIndicatorTray::CheckRegistration, self);
}

void AppIndicatorTray::HostVanished(GDBusConnection*, const char*, void* tray) {
  static_cast<AppIndicatorTray*>(tray)->host_present_ = false;
}

gboolean AppIndicatorTray::CheckRegistration(void* tray) {
  auto* self = static_cast<AppIndicatorTray*>(tray);
  self->registration_check_ = 0;
  gboolean registered = FALSE;
  g_object_get(self->indicator_, "connected", &registered, nullptr);
  if (registered || !self->host_present_) return G_SOURCE_REMOVE;
  // The same connection the indicator exported its item on: the host reads it from the
  // sender.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return G_SOURCE_REMOVE;
  const std::string item_path = IndicatorItemPath(kDesktopName);
  g_dbus_connection_call(bus, kTrayHostName, kTrayHostPath, kTrayHostName,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", item_path.c_str()),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_object_unref(bus);
  return G_SOURCE_REMOVE;
}

void AppIndicatorTray::Activated(GtkWidget* item, void* tray) {
  auto* self = static_cast<AppIndicatorTray*>(tray);
  const size_t index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), "torvik-entry"));
  const auto& action = self->actions_.*kEntries[index].action;
  if (action) action();
}

}  // namespace torvik::desktop
