#pragma once
// The notification plugin: desktop notifications through the desktop's notification service
// (behind `Notifier`: org.freedesktop.Notifications in the shell, scripted in tests). There is no
// permission to ask for here: permission counts as granted exactly when a service is there to
// show the notification, and `notify` fails when none is.

#include "host/command.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace orv::host {

struct Notification {
  std::string title;
  std::string body;
  std::string icon;  // a named icon or a file path; empty for the program's own
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows the notification; the service's id for it.
  virtual Result<std::uint32_t> notify(const Notification& notification) = 0;
  // Whether a notification service is there.
  virtual bool available() = 0;
};

// Registers plugin:notification|notify (and |show, the same), |is_permission_granted,
// |request_permission and |permission_state ("granted" or "denied"). They run on a worker.
void register_notification_plugin(CommandTable& table, std::shared_ptr<Notifier> notifier);

}  // namespace orv::host
