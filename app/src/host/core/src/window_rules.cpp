/*
 * Maps the hotkey, tray input and a second launch to calls on the shell and events for the page.
 * Results of those calls are dropped, so one failing step does not keep the next from being tried.
 */
#include "host/window_rules.hpp"

namespace orv::host {

// The ids `show` and `quit` must match those tested in on_tray_menu_event; `status` has no branch
// there.
TrayMenu tray_menu(bool remote_online) {
  return {
      TrayItem{"status", remote_online ? "远程设备：已连接" : "远程设备：离线", false, false},
      TrayItem{"", "", true, true},
      TrayItem{"show", "显示主窗口", true, false},
      TrayItem{"quit", "退出Calvane", true, false},
  };
}

void show_main_window(ShellControl& shell) {
  if (!shell.has_main_window()) return;
  (void)shell.show_main_window_only();
  (void)shell.unminimize_main_window();
  (void)shell.focus_main_window();
}

void on_global_hotkey(ShellControl& shell, EventSink& events, KeyState state) {
  if (state != KeyState::down) return;
  if (!shell.has_main_window()) return;
  (void)shell.unminimize_main_window();
  (void)shell.show_main_window_only();
  (void)shell.focus_main_window();
  (void)events.emit(event_global_hotkey, "null");
}

// Reacts to the release only, so a full click shows the window once.
void on_tray_click(ShellControl& shell, MouseButton button, ButtonState state) {
  if (button == MouseButton::left && state == ButtonState::up) show_main_window(shell);
}

void on_tray_menu_event(ShellControl& shell, std::string_view item_id) {
  if (item_id == "show") {
    show_main_window(shell);
  } else if (item_id == "quit") {
    shell.quit(0);
  }
}

// The event goes out even without a main window.
void on_second_instance(ShellControl& shell, EventSink& events) {
  (void)events.emit(event_headless_wake, "null");
  if (shell.has_main_window()) (void)shell.unminimize_main_window();
}

}  // namespace orv::host
