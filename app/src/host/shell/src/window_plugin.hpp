#pragma once
// The window plugin's commands for the main window (the frameless window's own title bar uses
// minimize, toggle_maximize, close and is_maximized). They run on the window thread.

#include "host/command.hpp"

#include <gtk/gtk.h>

#include <functional>

namespace orv::host::gtk {

// `window` answers the main window, or null before it exists.
void register_window_plugin(CommandTable& table, std::function<GtkWindow*()> window);

}  // namespace orv::host::gtk
