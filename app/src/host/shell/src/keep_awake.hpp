#pragma once
// Keep-awake through a logind inhibitor ("idle:sleep"); a logged no-op where logind is absent.

#include "host/host_state.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orv::host::gtk {

// The system-bus calls run on a thread of their own: `set` only records the wish and returns,
// so the window thread never waits for the bus.
class LogindKeepAwake final : public KeepAwake {
 public:
  // `bus_address`: a bus to use instead of the system bus (tests).
  explicit LogindKeepAwake(std::optional<std::string> bus_address = std::nullopt);
  ~LogindKeepAwake() override;
  void set(bool enabled) override;
  // Whether an inhibitor is held now.
  bool holding() const { return holding_.load(); }

 private:
  void run();
  void apply(bool enabled);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<bool> wanted_;
  bool stopping_ = false;
  std::optional<std::string> bus_address_;
  int inhibitor_fd_ = -1;  // touched only by the thread
  std::atomic<bool> holding_{false};
  std::thread thread_;
};

}  // namespace orv::host::gtk
