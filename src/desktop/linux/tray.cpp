#include "desktop/linux/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <iterator>

namespace torvik::desktop {
namespace {

constexpr const char* kIndicatorId = "torvik-lan";
constexpr const char* kIconName = "torvik-lan";
constexpr const char* kTitle = "torvik.lan";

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

std::string ThisProgram() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

}  // namespace

std::string TrayIconThemePath(std::string_view program) {
  const std::string_view build_tree = TORVIK_BUILD_TREE "/";
  if (program.starts_with(build_tree)) return TORVIK_SOURCE_ICON_THEME_PATH;
  return "";
}

Tray::Tray(TrayActions actions) : actions_(std::move(actions)) {
  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  for (size_t i = 0; i < std::size(kEntries); ++i) {
    const Entry& entry = kEntries[i];
    GtkWidget* item =
        entry.label ? gtk_menu_item_new_with_label(entry.label) : gtk_separator_menu_item_new();
    if (entry.label) {
      gtk_widget_set_tooltip_text(item, entry.tooltip);
      g_object_set_data(G_OBJECT(item), "torvik-entry", GSIZE_TO_POINTER(i));
      g_signal_connect(item, "activate", G_CALLBACK(&Tray::Activated), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
  }
  gtk_widget_show_all(menu_);

  indicator_ = app_indicator_new(kIndicatorId, kIconName, APP_INDICATOR_CATEGORY_COMMUNICATIONS);
  if (const std::string theme_path = TrayIconThemePath(ThisProgram()); !theme_path.empty()) {
    app_indicator_set_icon_theme_path(indicator_, theme_path.c_str());
  }
  app_indicator_set_title(indicator_, kTitle);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

Tray::~Tray() { Stop(); }

void Tray::Stop() {
  if (!indicator_) return;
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

void Tray::Activated(GtkWidget* item, void* tray) {
  auto* self = static_cast<Tray*>(tray);
  const size_t index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(item), "torvik-entry"));
  const auto& action = self->actions_.*kEntries[index].action;
  if (action) action();
}

}  // namespace torvik::desktop
