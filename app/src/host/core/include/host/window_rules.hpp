#pragma once
// The rules of the main window, the tray and the global shortcut, apart from the toolkit that
// delivers their events.

#include "host/page_link.hpp"
#include "host/shell_control.hpp"

#include <string_view>

namespace orv::host {

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view tray_id = "main-tray";
inline constexpr std::string_view tray_tooltip = "Calvane - 你的 AI 员工正在后台待命";

// The tray menu: status line (disabled), separator, "show", "quit".
TrayMenu tray_menu(bool remote_online);

// Show, un-minimise, focus; nothing when there is no main window.
void show_main_window(ShellControl& shell);

enum class KeyState { down, up };
// Ctrl+Shift+Space: on key down, un-minimise, show and focus the main window and emit
// "global-hotkey" (null).
void on_global_hotkey(ShellControl& shell, EventSink& events, KeyState state);

enum class MouseButton { left, right, middle };
enum class ButtonState { down, up };
// A left click's release shows the main window; everything else is ignored.
void on_tray_click(ShellControl& shell, MouseButton button, ButtonState state);
// "show" shows the main window; "quit" ends the program with exit code 0.
void on_tray_menu_event(ShellControl& shell, std::string_view item_id);
// A later launch of the program: emit "headless-wake" (null) and un-minimise the main window.
void on_second_instance(ShellControl& shell, EventSink& events);

}  // namespace orv::host
