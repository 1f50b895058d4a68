#pragma once
// The tray icon "main-tray" with its menu (an application indicator; it runs without a tray
// host, then simply shows nothing).

#include "host/shell_control.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <string>

namespace orv::host::gtk {

class Tray {
 public:
  using ItemHandler = std::function<void(const std::string& item_id)>;

  Tray() = default;
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Builds the icon with its tooltip and menu; `icon` is a PNG file.
  Result<> build(const std::string& id, const std::filesystem::path& icon, const std::string& tooltip,
                 const TrayMenu& menu, ItemHandler on_item);
  // Replaces the menu (same ids, so the same handler serves it).
  Result<> set_menu(const TrayMenu& menu);
  bool built() const { return indicator_ != nullptr; }

  // The menu item with that id, for tests that drive the menu without a tray host.
  GtkMenuItem* find_item(const std::string& id) const;

 private:
  GtkWidget* make_menu(const TrayMenu& menu);

  void* indicator_ = nullptr;  // AppIndicator*
  GtkWidget* menu_ = nullptr;
  ItemHandler on_item_;
};

}  // namespace orv::host::gtk
