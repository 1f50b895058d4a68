#pragma once
// The cancellation signal of one turn: starts un-fired, can be fired once by any holder, and can be
// tested or watched by every copy. Copies share one state.

#include <cstdint>
#include <functional>
#include <memory>

namespace orv::agent {

class CancelToken {
 public:
  // Keeps a callback registered; destroying it unregisters the callback (and waits for nothing:
  // a callback already running on another thread may still finish after the destructor returns).
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();
    void reset();

   private:
    friend class CancelToken;
    struct State;
    Subscription(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  CancelToken();

  // Fires the signal; later calls do nothing. Registered callbacks run on the calling thread,
  // outside any lock.
  void fire() const;
  bool fired() const noexcept;

  // Calls fn once when the token fires: at once (on this thread) when it has already fired,
  // otherwise on the thread that fires it. The callback must be cheap and must not throw.
  [[nodiscard]] Subscription on_fire(std::function<void()> fn) const;

  // A new token that fires when this one fires (and can also be fired on its own).
  CancelToken child() const;

  // True when both copies share one signal.
  bool same_as(const CancelToken& other) const noexcept { return state_ == other.state_; }

 private:
  std::shared_ptr<Subscription::State> state_;
  // Keeps the link to a parent alive for as long as any copy of a child lives.
  std::shared_ptr<Subscription> parent_link_;
};

}  // namespace orv::agent
