#pragma once
// Running one blocking operation under a time limit without blocking past it: the operation runs
// on a thread kept by the runtime's turn threads (so shutdown still waits for it), and the caller
// waits at most the limit. An operation past its limit runs on unobserved; what it produces is
// dropped. Everything it touches must therefore be owned by its closure, never borrowed.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "agent/cancel_token.hpp"
#include "agent/turn_threads.hpp"
#include "records/agent_event.hpp"

namespace orv::dispatch::detail {

// With `stop`, the wait also ends (nothing) as soon as that token fires.
template <class T>
std::optional<T> run_limited(agent::TurnThreads& threads, std::function<T()> fn, std::chrono::milliseconds limit,
                             const agent::CancelToken* stop = nullptr) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> value;
    bool stopped = false;
  };
  auto slot = std::make_shared<Slot>();
  auto task = std::make_shared<std::function<T()>>(std::move(fn));
  try {
    threads.start([slot, task] {
      T value = (*task)();
      std::lock_guard lock(slot->mutex);
      slot->value.emplace(std::move(value));
      slot->done.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread to be had: run it here, unbounded rather than not at all.
    return (*task)();
  }
  agent::CancelToken::Subscription on_stop;
  if (stop) on_stop = stop->on_fire([slot] {
    std::lock_guard lock(slot->mutex);
    slot->stopped = true;
    slot->done.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  slot->done.wait_for(lock, limit, [&] { return slot->value.has_value() || slot->stopped; });
  return std::move(slot->value);
}

// An event channel that forwards to a borrowed one until it is cut off; an operation that outlives
// its wait keeps this, never the turn's channel itself.
class ForwardingChannel final : public records::EventChannel {
 public:
  explicit ForwardingChannel(records::EventChannel& target) : target_(&target) {}
  orv::Result<void> send(std::string json_text) override;
  // After this returns no send reaches the target (a send under way has finished).
  void cut_off();

 private:
  std::mutex mutex_;
  records::EventChannel* target_;
};

}  // namespace orv::dispatch::detail
