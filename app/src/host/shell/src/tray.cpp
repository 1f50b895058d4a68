/*
 * Shows an application indicator and keeps its menu. Building creates the indicator and then
 * installs the first menu by the same path as later replacements, so building must come first.
 * Each menu item carries its id as object data; a click reads the id back and passes it to the
 * stored handler, and the search by id uses the same data.
 */
#include "tray.hpp"

#include <libayatana-appindicator/app-indicator.h>

namespace orv::host::gtk {

namespace {
constexpr const char* item_id_key = "orv-item-id";
}

Tray::~Tray() {
  if (menu_) g_object_unref(menu_);
  if (indicator_) g_object_unref(indicator_);
}

// Returns the menu with a floating reference, which the caller must sink. The items keep a raw
// pointer to this tray for their clicks.
GtkWidget* Tray::make_menu(const TrayMenu& menu) {
  GtkWidget* m = gtk_menu_new();
  for (const auto& item : menu) {
    GtkWidget* w = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    if (!item.separator) {
      g_object_set_data_full(G_OBJECT(w), item_id_key, g_strdup(item.id.c_str()), g_free);
      gtk_widget_set_sensitive(w, item.enabled);
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                         const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), item_id_key));
                         auto* tray = static_cast<Tray*>(self);
                         if (id && tray->on_item_) tray->on_item_(id);
                       }),
                       this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(m), w);
  }
  gtk_widget_show_all(m);
  return m;
}

Result<> Tray::build(const std::string& id, const std::filesystem::path& icon, const std::string& tooltip,
                     const TrayMenu& menu, ItemHandler on_item) {
  on_item_ = std::move(on_item);
  // The indicator takes a folder and a name without extension: "icons/tray.png" becomes theme path
  // "icons" and name "tray".
  const auto icon_name = icon.stem().string();
  AppIndicator* indicator =
      app_indicator_new(id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return fail("cannot create the tray icon");
  app_indicator_set_icon_theme_path(indicator, icon.parent_path().c_str());
  app_indicator_set_icon_full(indicator, icon_name.c_str(), tooltip.c_str());
  app_indicator_set_title(indicator, tooltip.c_str());
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = indicator;
  return set_menu(menu);
}

Result<> Tray::set_menu(const TrayMenu& menu) {
  if (!indicator_) return fail("the tray icon main-tray does not exist");
  GtkWidget* m = make_menu(menu);
  // Takes a reference of our own, so the menu stays valid for find_item whatever the indicator
  // does with it.
  g_object_ref_sink(m);
  // The middle-click target is an item of the old menu: let go of it before that menu goes.
  app_indicator_set_secondary_activate_target(static_cast<AppIndicator*>(indicator_), nullptr);
  app_indicator_set_menu(static_cast<AppIndicator*>(indicator_), GTK_MENU(m));
  // A middle click (the only click an indicator reports) shows the window, as "show" does.
  GtkMenuItem* show = nullptr;
  // After the swap `m` is the old menu, null on the first call. The search below reads menu_, so
  // it must follow the swap.
  std::swap(menu_, m);
  show = find_item("show");
  if (show) app_indicator_set_secondary_activate_target(static_cast<AppIndicator*>(indicator_), GTK_WIDGET(show));
  if (m) g_object_unref(m);
  return {};
}

// The pointer is borrowed and good until the menu is replaced. Separators have no id and never
// match; with duplicate ids the first item wins.
GtkMenuItem* Tray::find_item(const std::string& id) const {
  if (!menu_) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
  GtkMenuItem* found = nullptr;
  for (GList* l = children; l; l = l->next) {
    const auto* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), item_id_key));
    if (item_id && id == item_id) {
      found = GTK_MENU_ITEM(l->data);
      break;
    }
  }
  // Frees the list alone; the widgets belong to the menu.
  g_list_free(children);
  return found;
}

}  // namespace orv::host::gtk
