// A stand-in desktop service on a D-Bus bus of the test's own: the notification service
// (org.freedesktop.Notifications) or logind's inhibitor (org.freedesktop.login1). It prints one
// JSON line per call and event on standard output, "{"ready":true}" once it owns its name.
//
//   dbus_standin --address <bus> notifications
//   dbus_standin --address <bus> login1 [--hold]   (--hold: answers Inhibit only after SIGUSR1)
//
// logind's inhibitor is the read end of a pipe; the stand-in prints {"event":"released"} when the
// caller closes it.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Plays one of two desktop services on a given bus and reports what callers do as JSON lines.
// main() connects, registers the object for the chosen role, asks for the name and then runs a
// GLib loop. Calls arrive in on_call, which prints them and answers; an Inhibit call under hold is
// parked until SIGUSR1, and answer_inhibit then makes the pipe. The globals need no lock, because
// calls, signals and pipe events are all handled on the loop's thread.
const char* notifications_xml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
</interface></node>)";

const char* login1_xml = R"(<node><interface name="org.freedesktop.login1.Manager">
  <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="h" direction="out"/></method>
</interface></node>)";

// Set from the command line before the loop starts.
bool hold = false;
// Calls not answered yet. Answering one gives up its invocation, so an entry must be answered once
// and then dropped.
std::vector<GDBusMethodInvocation*> held;
std::vector<int> inhibitors;  // write ends, watched for the caller's close
// Starts at 1 because a notification id of 0 is not valid.
guint32 next_id = 1;

void line(const std::string& json) {
  std::printf("%s\n", json.c_str());
  // Standard output into a pipe is buffered in blocks, so without the flush a waiting test would
  // not see the line.
  std::fflush(stdout);
}

// A JSON string (the text is UTF-8 already: D-Bus strings are).
std::string quoted(const char* s) {
  std::string out = "\"";
  for (const char* c = s; *c; ++c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // below. The cast lets UTF-8 bytes through as they are.
    const auto u = static_cast<unsigned char>(*c);
    if (*c == '"' || *c == '\\') {
      out += '\\';
      out += *c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += *c;
    }
  }
  return out + "\"";
}

void answer_inhibit(GDBusMethodInvocation* invocation) {
  int fds[2];
  if (pipe(fds) != 0) {
    // A failed pipe still gets an answer, so the caller does not wait for its timeout.
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe");
    return;
  }
  GUnixFDList* list = g_unix_fd_list_new();
  const gint index = g_unix_fd_list_append(list, fds[0], nullptr);
  // The list holds its own duplicate. This one must be closed, because the write end reports an
  // error only when no read end is left open.
  close(fds[0]);
  // The "h" value is an index into the descriptor list sent along, not a descriptor number.
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
  g_object_unref(list);
  inhibitors.push_back(fds[1]);
  // Nothing is written to the pipe. The loop reports G_IO_ERR on the write end once the last read
  // end is closed, which is how the caller's release, or its exit, is noticed.
  g_unix_fd_add(fds[1], G_IO_ERR, [](gint fd, GIOCondition, gpointer) -> gboolean {
    line(R"({"event":"released"})");
    close(fd);
    // The error condition would persist and fire again on each turn of the loop, so the watch ends
    // with the descriptor.
    return G_SOURCE_REMOVE;
  }, nullptr);
  line(R"({"event":"inhibited"})");
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  if (std::strcmp(method, "Notify") == 0) {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    // The strings taken with & point into params and are not freed. The iterator and the hints are
    // the caller's to release, as done below.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    // Stays empty when the hint is absent. When found, it points into hints, so hints is released
    // after the line is printed.
    const gchar* entry = "";
    g_variant_lookup(hints, "desktop-entry", "&s", &entry);
    line("{\"method\":\"Notify\",\"app_name\":" + quoted(app) + ",\"summary\":" + quoted(summary) +
         ",\"body\":" + quoted(body) + ",\"desktop_entry\":" + quoted(entry) + "}");
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", next_id++));
  } else if (std::strcmp(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "standin", "orvanta-tests", "1", "1.2"));
  } else if (std::strcmp(method, "Inhibit") == 0) {
    const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    line("{\"method\":\"Inhibit\",\"what\":" + quoted(what) + ",\"who\":" + quoted(who) + ",\"mode\":" + quoted(mode) + "}");
    // The call has been printed by now, so a test can tell that it arrived while its answer is
    // still held back.
    if (hold) {
      held.push_back(invocation);
    } else {
      answer_inhibit(invocation);
    }
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string address, role;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An --address at the end has no value, falls through to the role and ends in the usage text.
    if (a == "--address" && i + 1 < argc) address = argv[++i];
    else if (a == "--hold") hold = true;
    else role = a;
  }
  const bool login1 = role == "login1";
  if (address.empty() || (!login1 && role != "notifications")) {
    std::fprintf(stderr, "usage: dbus_standin --address <bus> notifications|login1 [--hold]\n");
    return 2;
  }
  GError* error = nullptr;
  // The message-bus flag makes the connection register with the bus, which it must do before it
  // can own a name.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "dbus_standin: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(login1 ? login1_xml : notifications_xml, nullptr);
  static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
  g_dbus_connection_register_object(bus, login1 ? "/org/freedesktop/login1" : "/org/freedesktop/Notifications",
                                    node->interfaces[0], &vtable, nullptr, nullptr, &error);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Asked for after the object is registered, so a test that waits for the ready line finds the
  // methods in place. Both callbacks run from the loop, and the second one reports a name that was
  // refused or lost.
  g_bus_own_name_on_connection(bus, login1 ? "org.freedesktop.login1" : "org.freedesktop.Notifications",
                               G_BUS_NAME_OWNER_FLAGS_NONE,
                               +[](GDBusConnection*, const gchar*, gpointer) { line(R"({"ready":true})"); },
                               +[](GDBusConnection*, const gchar*, gpointer) { line(R"({"lost":true})"); }, nullptr,
                               nullptr);
  // GLib runs this from the loop and not inside the signal handler, so it may print and use D-Bus.
  // The list is cleared so that a second signal does not answer the same calls again; later calls
  // wait for the next signal.
  g_unix_signal_add(SIGUSR1, [](gpointer) -> gboolean {
    for (auto* invocation : held) answer_inhibit(invocation);
    held.clear();
    return G_SOURCE_CONTINUE;
  }, nullptr);
  // Stopping the loop lets main() return 0 instead of the process dying from the signal.
  g_unix_signal_add(SIGTERM, [](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  }, loop);
  g_main_loop_run(loop);
  return 0;
}
