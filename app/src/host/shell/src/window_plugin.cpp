/*
 * Adds the window commands to the command table, each a thin layer between a JSON call and a GTK
 * call. A shared wrapper looks the window up on every call, so commands can be registered before
 * the window exists and answer a failure until it does. Actions change the window and answer null,
 * while queries answer a value; apart from a few fixed answers they read the live state, and
 * nothing is cached here. The move command stands apart because it also needs the pointer's
 * position.
 */
#include "window_plugin.hpp"

#include <fmt/format.h>

namespace orv::host::gtk {

namespace {

// The GdkWindow exists only once the widget is realized; before that the answer is false. `state`
// is a bit mask, so passing several flags would ask whether at least one is set.
bool has_state(GtkWindow* w, GdkWindowState state) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
  return gdk && (gdk_window_get_state(gdk) & state) != 0;
}

}  // namespace

void register_window_plugin(CommandTable& table, std::function<GtkWindow*()> window) {
  // The returned handler owns copies of `window` and `f`, since it stays in the table after this
  // function returns. A null window ends the call before `f` runs, so the functions below need no
  // test for it.
  auto with = [window](auto f) {
    return [window, f](CommandContext&) -> Reply {
      GtkWindow* w = window();
      if (!w) return fail(std::string("window not found"));
      return f(w);
    };
  };
  // `op` is a plain function pointer, so only lambdas without captures fit. This helper captures
  // locals by reference, which holds because it is called only while the registration runs; the
  // stored handler copies `op`.
  auto action = [&](std::string_view name, void (*op)(GtkWindow*)) {
    table.add({fmt::format("plugin:window|{}", name), Runs::now, with([op](GtkWindow* w) -> Reply {
                 op(w);
                 return nullptr;
               })});
  };
  auto query = [&](std::string_view name, JsonValue (*q)(GtkWindow*)) {
    table.add({fmt::format("plugin:window|{}", name), Runs::now, with([q](GtkWindow* w) -> Reply { return q(w); })});
  };
  action("minimize", [](GtkWindow* w) { gtk_window_iconify(w); });
  action("unminimize", [](GtkWindow* w) { gtk_window_deiconify(w); });
  action("maximize", [](GtkWindow* w) { gtk_window_maximize(w); });
  action("unmaximize", [](GtkWindow* w) { gtk_window_unmaximize(w); });
  // Maximizing is a request to the window manager, so is_maximized may still give the old state
  // right after this returns.
  auto toggle = [](GtkWindow* w) {
    if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
    else gtk_window_maximize(w);
  };
  action("toggle_maximize", toggle);
  action("internal_toggle_maximize", toggle);
  // Closing the main window hides it; the program keeps running in the tray.
  action("close", [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
  action("hide", [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
  action("show", [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  action("set_focus", [](GtkWindow* w) { gtk_window_present(w); });
  query("is_maximized", [](GtkWindow* w) { return JsonValue(static_cast<bool>(gtk_window_is_maximized(w))); });
  query("is_minimized", [](GtkWindow* w) { return JsonValue(has_state(w, GDK_WINDOW_STATE_ICONIFIED)); });
  query("is_fullscreen", [](GtkWindow* w) { return JsonValue(has_state(w, GDK_WINDOW_STATE_FULLSCREEN)); });
  query("is_visible", [](GtkWindow* w) { return JsonValue(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w)))); });
  query("is_focused", [](GtkWindow* w) { return JsonValue(static_cast<bool>(gtk_window_is_active(w))); });
  query("is_decorated", [](GtkWindow* w) { return JsonValue(static_cast<bool>(gtk_window_get_decorated(w))); });
  query("is_resizable", [](GtkWindow* w) { return JsonValue(static_cast<bool>(gtk_window_get_resizable(w))); });
  query("is_maximizable", [](GtkWindow*) { return JsonValue(true); });
  query("is_minimizable", [](GtkWindow*) { return JsonValue(true); });
  query("is_closable", [](GtkWindow*) { return JsonValue(true); });
  query("is_enabled", [](GtkWindow* w) { return JsonValue(static_cast<bool>(gtk_widget_get_sensitive(GTK_WIDGET(w)))); });
  query("is_always_on_top", [](GtkWindow* w) { return JsonValue(has_state(w, GDK_WINDOW_STATE_ABOVE)); });
  // GTK gives null for a window without a title; the fallback keeps the answer a string.
  query("title", [](GtkWindow* w) { const char* t = gtk_window_get_title(w); return JsonValue(t ? t : ""); });
  query("scale_factor", [](GtkWindow* w) { return JsonValue(gtk_widget_get_scale_factor(GTK_WIDGET(w))); });
  // GTK counts in logical pixels, and the scale factor turns them into device pixels: 800 by 600
  // at scale 2 answers 1600 by 1200.
  query("inner_size", [](GtkWindow* w) {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return JsonValue{{"width", width * s}, {"height", height * s}};
  });
  query("outer_size", [](GtkWindow* w) {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    const int s = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    return JsonValue{{"width", width * s}, {"height", height * s}};
  });
  query("theme", [](GtkWindow*) { return JsonValue("dark"); });

  // WebKitGTK has no drag regions: the page's title bar asks for a move when the primary button
  // goes down on it (not on its controls), from where the pointer is now.
  table.add({"window_start_move", Runs::now, with([](GtkWindow* w) -> Reply {
               GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
               // A missing display or seat passes down as null, so the one test of `pointer`
               // covers all three lookups.
               GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
               GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
               if (!pointer) return fail(std::string("no pointer"));
               int x = 0, y = 0;
               gdk_device_get_position(pointer, nullptr, &x, &y);
               // Button 1 is the primary button, whose release ends the drag. x and y are
               // root-window coordinates, as GTK expects here, not positions inside the window.
               gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
               return nullptr;
             })});
}

}  // namespace orv::host::gtk
