/*
 * Runs a turn on a thread of its own and waits for its outcome no longer than the limit allows.
 * The two sides meet in a shared slot, which the worker keeps alive even when the waiter has left.
 * On expiry the turn's gate is shut first and its cancel token fired second, so a worker still
 * running can land nothing more through that gate. start_under_limit moves the wait itself onto a
 * registry thread and hands the result to a callback.
 */
#include "turn/limited_run.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>

namespace orv::turn {
namespace {

// Where the turn's thread leaves its outcome for the waiter.
struct OutcomeSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<agent::TurnOutcome> outcome;
};

}  // namespace

agent::TurnOutcome internal_error_outcome(const char* what) {
  return orv::fail(fmt::format("turn 内部错误: {}", what));
}

std::optional<agent::TurnOutcome> run_under_limit(agent::TurnThreads& threads, const TurnLimit& limit,
                                                  std::function<agent::TurnOutcome()> work) {
  auto slot = std::make_shared<OutcomeSlot>();
  threads.start([slot, work = std::move(work)]() mutable {
    agent::TurnOutcome outcome;
    try {
      outcome = work();
    } catch (const std::exception& e) {
      outcome = internal_error_outcome(e.what());
    } catch (...) {
      outcome = internal_error_outcome("unknown exception");
    }
    work = nullptr;  // release what the turn holds before its outcome is seen
    std::lock_guard hold(slot->mutex);
    slot->outcome = std::move(outcome);
    slot->cv.notify_all();
  });

  {
    std::unique_lock lock(slot->mutex);
    // Testing the predicate under the lock covers an outcome stored before the wait began, as well
    // as spurious wake-ups.
    if (slot->cv.wait_for(lock, limit.limit, [&] { return slot->outcome.has_value(); })) return std::move(slot->outcome);
  }
  limit.gate->give_up();
  {
    // A turn that ended while the limit passed keeps its outcome; its last step landed before the gate shut.
    std::lock_guard lock(slot->mutex);
    if (slot->outcome) return std::move(slot->outcome);
  }
  // The worker may still be running at this point; nullopt tells the caller only that the limit
  // passed.
  limit.cancel.fire();
  return std::nullopt;
}

void start_under_limit(std::shared_ptr<agent::TurnThreads> threads, TurnLimit limit,
                       std::function<agent::TurnOutcome()> work,
                       std::function<void(std::optional<agent::TurnOutcome>)> on_end) {
  // Taken before the capture below moves the pointer away; the captured pointer then keeps the
  // registry alive while the waiter runs.
  auto& registry = *threads;
  registry.start([threads = std::move(threads), limit = std::move(limit), work = std::move(work),
                  on_end = std::move(on_end)]() mutable {
    std::optional<agent::TurnOutcome> result;
    try {
      result = run_under_limit(*threads, limit, std::move(work));
    } catch (const std::exception& e) {
      result = internal_error_outcome(e.what());
    }
    on_end(std::move(result));
  });
}

}  // namespace orv::turn
