#pragma once
// Small process-wide state of the host that commands share.

#include <atomic>

namespace orv::host {

// `remote_online` (shown in the tray menu) and `keep_awake_enabled`; both start false.
struct AppFlags {
  std::atomic<bool> remote_online{false};
  std::atomic<bool> keep_awake_enabled{false};
};

// Keeps the system (and display) from going idle while enabled.
class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  virtual void set(bool enabled) = 0;
};

}  // namespace orv::host
