#pragma once
// Desktop notifications over D-Bus (org.freedesktop.Notifications on the session bus). The bus
// is the one the environment names (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus); it is
// never launched on demand. No bus or no service: `notify` fails and `available` is false.

#include "host/notification_plugin.hpp"

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace orv::host::gtk {

class DbusNotifier final : public Notifier {
 public:
  // `address`: a bus address to use instead of the session bus (tests).
  DbusNotifier(std::string app_name, std::string desktop_entry, std::optional<std::string> address = std::nullopt,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~DbusNotifier() override;
  DbusNotifier(const DbusNotifier&) = delete;
  DbusNotifier& operator=(const DbusNotifier&) = delete;

  Result<std::uint32_t> notify(const Notification& notification) override;
  bool available() override;

 private:
  // The connection, opened on first use and again after it closed; a new reference.
  Result<GDBusConnection*> connection();

  std::string app_name_;
  std::string desktop_entry_;
  std::optional<std::string> address_;
  int timeout_ms_;
  std::mutex mutex_;
  GDBusConnection* connection_ = nullptr;
};

// The session bus address the environment names, without launching one.
std::optional<std::string> session_bus_address();

}  // namespace orv::host::gtk
