#pragma once
// What the DevTools session's loop does on each pass: send the next queued command, send a
// preview capture, or wait. Captures fall due at start + n * period (n = 1, 2, ...) whatever the
// replies do; none is skipped, and those that fell due while the loop was busy are taken at once
// afterwards, one per pass. When a command and a capture are both ready, a coin picks one. Pure:
// the caller passes the time, so the schedule runs on any clock.

#include <chrono>

namespace orv::browser {

class SessionSchedule {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Step {
    enum class Kind { command, preview, wait };
    Kind kind = Kind::wait;
    TimePoint wake_at{};  // wait: when the next capture falls due
  };

  SessionSchedule(TimePoint start, std::chrono::milliseconds period) : next_(start + period), period_(period) {}

  // One pass at `now`: `command_ready` when a command (or the stop) is queued; `coin` decides when
  // both are ready. A preview step moves the next capture on by one period.
  Step next(TimePoint now, bool command_ready, bool coin) {
    const bool tick_ready = now >= next_;
    if (!command_ready && !tick_ready) return {Step::Kind::wait, next_};
    if (command_ready && (!tick_ready || coin)) return {Step::Kind::command, {}};
    next_ += period_;
    return {Step::Kind::preview, {}};
  }

  TimePoint next_capture() const { return next_; }

 private:
  TimePoint next_;
  std::chrono::milliseconds period_;
};

}  // namespace orv::browser
