/*
 * Passes events on to a borrowed channel under the lock that cut_off also takes, so the target
 * vanishes only between sends.
 */
#include "limited.hpp"

namespace orv::dispatch::detail {

orv::Result<void> ForwardingChannel::send(std::string json_text) {
  std::lock_guard lock(mutex_);
  if (!target_) return orv::fail(std::string("channel closed"));
  return target_->send(std::move(json_text));
}

void ForwardingChannel::cut_off() {
  std::lock_guard lock(mutex_);
  target_ = nullptr;
}

}  // namespace orv::dispatch::detail
