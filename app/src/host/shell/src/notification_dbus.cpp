/*
 * Sends notifications and probes for their service with blocking D-Bus calls over one cached
 * connection. The mutex covers checking, opening and replacing that connection, but not the calls
 * made on it. Each call therefore works on a reference of its own, which it must drop, so another
 * thread can replace a closed connection without freeing it under a call still running.
 */
#include "notification_dbus.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

namespace orv::host::gtk {

namespace {

constexpr const char* service = "org.freedesktop.Notifications";

// D-Bus strings must be UTF-8.
std::string valid_utf8(const std::string& s) {
  gchar* v = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
  std::string out(v);
  g_free(v);
  return out;
}

// Takes ownership of the error: the text is copied out before the error is freed, so callers must
// not use it afterwards.
std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

std::optional<std::string> session_bus_address() {
  // An empty variable counts as unset here and below.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    std::error_code ec;
    const auto bus = std::filesystem::path(run) / "bus";
    // The error_code overload gives false for a missing or unreadable path instead of throwing.
    // With XDG_RUNTIME_DIR=/run/user/1000 the result is unix:path=/run/user/1000/bus.
    if (std::filesystem::is_socket(bus, ec)) return "unix:path=" + bus.string();
  }
  return std::nullopt;
}

DbusNotifier::DbusNotifier(std::string app_name, std::string desktop_entry, std::optional<std::string> address,
                           std::chrono::milliseconds timeout)
    : app_name_(std::move(app_name)),
      desktop_entry_(std::move(desktop_entry)),
      address_(std::move(address)),
      timeout_ms_(static_cast<int>(timeout.count())) {}

DbusNotifier::~DbusNotifier() {
  if (connection_) g_object_unref(connection_);
}

Result<GDBusConnection*> DbusNotifier::connection() {
  std::lock_guard lock(mutex_);
  // Clearing also nulls the pointer, so the next check opens a new connection within the same
  // call.
  if (connection_ && g_dbus_connection_is_closed(connection_)) g_clear_object(&connection_);
  if (!connection_) {
    const auto address = address_ ? address_ : session_bus_address();
    if (!address) return fail(std::string("no desktop notification service: there is no session bus"));
    GError* error = nullptr;
    // The message-bus flag makes GIO register with the bus daemon (Hello), which a bus needs
    // before it routes other calls.
    connection_ = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) return fail(fmt::format("no desktop notification service: {}", take_message(error)));
    // With exit-on-close set, GIO would end the whole process when the bus goes away.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);
  }
  return static_cast<GDBusConnection*>(g_object_ref(connection_));
}

Result<std::uint32_t> DbusNotifier::notify(const Notification& n) {
  auto bus = connection();
  if (!bus) return fail(std::move(bus).error());
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktop_entry_.c_str()));
  GError* error = nullptr;
  // The 0 replaces no earlier notification, the null is an empty action list, and -1 leaves the
  // expiry to the service. The call consumes the floating parameters, hints included, so only the
  // reply needs freeing; a reply that is not (u) comes back as an error.
  GVariant* reply = g_dbus_connection_call_sync(
      *bus, service, "/org/freedesktop/Notifications", service, "Notify",
      g_variant_new("(susssasa{sv}i)", valid_utf8(app_name_).c_str(), 0u, valid_utf8(n.icon).c_str(),
                    valid_utf8(n.title).c_str(), valid_utf8(n.body).c_str(), nullptr, &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms_, nullptr, &error);
  g_object_unref(*bus);
  if (!reply) return fail(fmt::format("no desktop notification service: {}", take_message(error)));
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  return id;
}

bool DbusNotifier::available() {
  auto bus = connection();
  if (!bus) return false;
  bool found = false;
  // A running service settles it at once; otherwise one the bus can start on demand counts too. A
  // failed query is skipped, so two failures give false.
  for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
    const bool has_owner = std::string_view(method) == "NameHasOwner";
    GVariant* reply = g_dbus_connection_call_sync(
        *bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        has_owner ? g_variant_new("(s)", service) : nullptr, has_owner ? G_VARIANT_TYPE("(b)") : G_VARIANT_TYPE("(as)"),
        G_DBUS_CALL_FLAGS_NONE, timeout_ms_, nullptr, nullptr);
    if (!reply) continue;
    if (has_owner) {
      gboolean owned = FALSE;
      g_variant_get(reply, "(b)", &owned);
      found = owned;
    } else {
      GVariantIter* names = nullptr;
      // The names read with "&s" are borrowed from the reply, so it is released only after the
      // loop.
      g_variant_get(reply, "(as)", &names);
      const gchar* name = nullptr;
      while (!found && g_variant_iter_next(names, "&s", &name)) found = std::string_view(name) == service;
      g_variant_iter_free(names);
    }
    g_variant_unref(reply);
    if (found) break;
  }
  g_object_unref(*bus);
  return found;
}

}  // namespace orv::host::gtk
