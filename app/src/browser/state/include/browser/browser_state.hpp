#pragma once
// The browser control's shared state: the controlled browser's process, its id, the DevTools
// port, the browser kind, the DevTools address and the current page, each behind its own lock.
// Start-up registers one value in its empty state (no browser known); constructing it starts
// nothing and cannot fail. No lock covers two fields.

#include "orv/process.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orv::browser {

// One field behind its own lock. `get` copies the value out; a move-only value (the browser
// process) is moved out with `take` and back in with `put`, or worked on in place with `with`.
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
  // The value, leaving the field empty.
  T take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, T{});
  }
  // Puts a value in and hands back the one it replaces.
  T put(T value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }
  // Runs fn(value&) under the lock.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// Which browser was found and started.
enum class BrowserKind { chrome, edge };

// "chrome" or "edge".
std::string_view kind_name(BrowserKind kind) noexcept;

struct BrowserState {
  // The launched browser, held unreaped so that its id cannot name another process while it is
  // held. Dropping a Child kills its tree: a browser released without ending it goes to a reaper.
  Locked<std::optional<process::Child>> child;
  Locked<std::optional<std::uint32_t>> pid;
  Locked<std::optional<std::uint16_t>> port;        // DevTools port
  Locked<std::optional<BrowserKind>> kind;
  Locked<std::optional<std::string>> debug_url;     // browser-level DevTools address
  Locked<std::optional<std::string>> current_url;   // the last address the page was sent to
};

// True while the browser of the last launch still runs. When it has ended, `child` is reaped and
// emptied; the other fields keep their values. Never blocks.
bool browser_child_alive(BrowserState& state);

}  // namespace orv::browser
