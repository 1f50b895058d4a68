#pragma once
// What the back end asks of the window shell: the main window "main", the tray menu, quitting.
// The GTK shell implements it; tests use a recording stand-in. Calls may come from any thread;
// window requests fail quietly (callers ignore their errors).

#include "orv/result.hpp"

#include <string>
#include <vector>

namespace orv::host {

// One item of the tray menu (a separator has no id and no text).
struct TrayItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;
};
using TrayMenu = std::vector<TrayItem>;

class ShellControl {
 public:
  virtual ~ShellControl() = default;
  // Whether the window labelled "main" exists.
  virtual bool has_main_window() = 0;
  virtual Result<> show_main_window_only() = 0;  // the plain show request
  virtual Result<> hide_main_window() = 0;
  virtual Result<> unminimize_main_window() = 0;
  virtual Result<> focus_main_window() = 0;
  // Ends the event loop; the process exits with `code`.
  virtual void quit(int code) = 0;
  // Replaces the menu of the tray icon "main-tray".
  virtual Result<> set_tray_menu(const TrayMenu& menu) = 0;
};

}  // namespace orv::host
