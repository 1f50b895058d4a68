/*
 * Holds a logind inhibitor against idle and sleep while asked to. `set` only records the wish and
 * wakes a worker thread, which makes the blocking D-Bus calls, so the caller does not wait for the
 * bus. The inhibitor lasts as long as its file descriptor is open.
 */
#include "keep_awake.hpp"

#include "orv/crash.hpp"
#include "orv/log.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <utility>

namespace orv::host::gtk {

LogindKeepAwake::LogindKeepAwake(std::optional<std::string> bus_address)
    : bus_address_(std::move(bus_address)), thread_(orv::crash::start_thread([this] { run(); })) {}

// The join comes before the close, because the worker uses the descriptor until it ends.
LogindKeepAwake::~LogindKeepAwake() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
  if (inhibitor_fd_ >= 0) ::close(inhibitor_fd_);
}

void LogindKeepAwake::set(bool enabled) {
  {
    std::lock_guard lock(mutex_);
    wanted_ = enabled;
  }
  changed_.notify_all();
}

void LogindKeepAwake::run() {
  for (;;) {
    bool enabled = false;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || wanted_.has_value(); });
      if (stopping_) return;
      // Only the latest wish counts: on followed by off before the worker wakes applies just the
      // off.
      enabled = *std::exchange(wanted_, std::nullopt);
    }
    apply(enabled);
  }
}

void LogindKeepAwake::apply(bool enabled) {
  if (!enabled) {
    // Not holding from before the close: whoever sees the inhibitor go also sees holding() false.
    holding_.store(false);
    if (inhibitor_fd_ >= 0) ::close(inhibitor_fd_);
    inhibitor_fd_ = -1;
    return;
  }
  // Already held; a second inhibitor would overwrite the first descriptor and leave it open.
  if (inhibitor_fd_ >= 0) return;
  GError* error = nullptr;
  GDBusConnection* bus =
      bus_address_ ? g_dbus_connection_new_for_address_sync(
                         bus_address_->c_str(),
                         static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                         nullptr, nullptr, &error)
                   : g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    orv::log::info("app_lib", "[keep_awake] no system bus, nothing to inhibit: {}", error ? error->message : "");
    g_clear_error(&error);
    // Nothing is held after a failure, so the next set(true) tries again.
    return;
  }
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "idle:sleep", "Orvanta", "remote control keeps the computer awake", "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &fds, nullptr, &error);
  if (!reply) {
    orv::log::info("app_lib", "[keep_awake] logind inhibitor unavailable: {}", error ? error->message : "");
    g_clear_error(&error);
  } else {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    // The reply carries an index into the descriptor list. g_unix_fd_list_get duplicates the
    // descriptor, so ours stays open when the list is released below.
    inhibitor_fd_ = fds ? g_unix_fd_list_get(fds, index, nullptr) : -1;
    holding_.store(inhibitor_fd_ >= 0);
    g_variant_unref(reply);
  }
  if (fds) g_object_unref(fds);
  g_object_unref(bus);
}

}  // namespace orv::host::gtk
