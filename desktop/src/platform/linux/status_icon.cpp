// The status icon as an AppIndicator: its menu is a GtkMenu that the library
// exports over D-Bus (com.canonical.dbusmenu) for the status bar to draw.

#include "platform/status_icon.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace shotharbor::platform {

namespace {

struct Activation {
  std::string id;
  StatusMenuHandler* handler;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* activation = static_cast<Activation*>(data);
  (*activation->handler)(activation->id, gtk_get_current_event_time());
}

}  // namespace

std::expected<void, std::string> show_status_icon(const StatusIconSpec& spec, StatusMenuHandler on_activate) {
  // Kept for the life of the process, as the icon and its menu are.
  auto* handler = new StatusMenuHandler(std::move(on_activate));
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* secondary = nullptr;
  for (const auto& entry : spec.entries) {
    if (entry.id.empty()) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    GtkWidget* item = gtk_menu_item_new_with_label(entry.label.c_str());
    g_signal_connect_data(item, "activate", G_CALLBACK(on_item_activate), new Activation{entry.id, handler},
                          [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    if (entry.id == spec.secondary_target) secondary = item;
  }
  gtk_widget_show_all(menu);

  AppIndicator* indicator = app_indicator_new_with_path(spec.id.c_str(), spec.icon_name.c_str(),
                                                        APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        spec.icon_folder.c_str());
  if (indicator == nullptr) return std::unexpected(std::string("the status icon could not be created"));
  app_indicator_set_title(indicator, spec.title.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  if (secondary != nullptr) app_indicator_set_secondary_activate_target(indicator, secondary);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

}  // namespace shotharbor::platform
