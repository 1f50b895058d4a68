#pragma once
// Keep-awake through a logind inhibitor ("idle:sleep"); a logged no-op where logind is absent.

#include "host/host_state.hpp"

#include <mutex>

namespace orv::host::gtk {

class LogindKeepAwake final : public KeepAwake {
 public:
  ~LogindKeepAwake() override;
  void set(bool enabled) override;

 private:
  std::mutex mutex_;
  int inhibitor_fd_ = -1;
};

}  // namespace orv::host::gtk
