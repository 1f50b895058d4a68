#pragma once
// The browser control's shared state: the controlled browser's process, its id, the DevTools
// port, the browser kind, the DevTools address and the current page, each behind its own lock.
// Start-up registers one value in its empty state (no browser known); constructing it starts
// nothing and cannot fail.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace orv::browser {

template <class T>
class Locked {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct BrowserState {
  Locked<std::optional<int>> process;            // the browser child process (a pidfd), when one runs
  Locked<std::optional<std::uint32_t>> pid;
  Locked<std::optional<std::uint16_t>> port;     // DevTools port
  Locked<std::optional<std::string>> kind;       // "chrome" or "edge"
  Locked<std::optional<std::string>> debug_url;  // DevTools address
  Locked<std::optional<std::string>> current_url;

  // No browser known.
  bool empty() const;
};

}  // namespace orv::browser
