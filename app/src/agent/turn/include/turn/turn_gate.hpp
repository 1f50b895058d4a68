#pragma once
// The gate of one turn: every event send and row write of a turn passes through it, so that once
// the turn is given up (its time limit passed, or its parent turn was given up) nothing of it
// lands any more. Closing takes the same lock as a step, so no step that was checked before the
// close can land after it.

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace orv::turn {

class TurnGate {
 public:
  TurnGate() = default;
  // A gate that is also shut whenever `outer` is: the gate of a turn run inside another's.
  explicit TurnGate(std::shared_ptr<const TurnGate> outer) : outer_(std::move(outer)) {}
  TurnGate(const TurnGate&) = delete;
  TurnGate& operator=(const TurnGate&) = delete;

  // Runs fn() and returns true unless the turn was given up; then returns false and fn does not
  // run. The lock is held for the whole of fn (re-entrant; an inner gate takes its own lock before
  // the outer one's), so fn is one short step: a send, a row write, a file write.
  template <class F>
  bool run_if_live(F&& fn) const {
    std::lock_guard hold(mutex_);
    if (given_up_.load()) return false;
    if (outer_) return outer_->run_if_live(std::forward<F>(fn));
    std::forward<F>(fn)();
    return true;
  }

  // A snapshot, for deciding whether to start more work. Never a guard for a send or a write:
  // between the check and the act the turn can be given up (use run_if_live).
  bool live() const noexcept { return !given_up_.load() && (!outer_ || outer_->live()); }

  // Shuts the gate. Waits for a step running under it; after the return no step runs again.
  void give_up() {
    std::lock_guard hold(mutex_);
    given_up_.store(true);
  }

 private:
  mutable std::recursive_mutex mutex_;
  std::atomic<bool> given_up_{false};
  std::shared_ptr<const TurnGate> outer_;
};

}  // namespace orv::turn
