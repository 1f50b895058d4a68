/*
 * Shares one mutex-guarded state between all copies of a token, so a callback registered through
 * one copy runs when another fires. Firing sets the flag and takes the callbacks in a single
 * locked step; registering tests the flag under the same lock, so a callback is either taken by
 * fire or run at once, never lost.
 */
#include "agent/cancel_token.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace orv::agent {

struct CancelToken::Subscription::State {
  std::mutex mutex;
  std::atomic<bool> fired{false};
  // Starts at 1 because a Subscription uses id 0 for "nothing registered".
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
};

CancelToken::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

CancelToken::Subscription& CancelToken::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelToken::Subscription::~Subscription() { reset(); }

void CancelToken::Subscription::reset() {
  // The lock ends with this block, before state_ is dropped; that drop may destroy the mutex.
  if (state_ && id_ != 0) {
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

CancelToken::CancelToken() : state_(std::make_shared<Subscription::State>()) {}

void CancelToken::fire() const {
  std::map<std::uint64_t, std::function<void()>> to_run;
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    if (state_->fired.exchange(true)) return;
    // Emptying the shared map means a reset from now on finds nothing to erase, and the callback
    // still runs.
    to_run.swap(state_->callbacks);
  }
  for (auto& [id, fn] : to_run) {
    if (fn) fn();
  }
}

bool CancelToken::fired() const noexcept { return state_->fired.load(); }

CancelToken::Subscription CancelToken::on_fire(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    if (!state_->fired.load()) {
      const auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return Subscription(state_, id);
    }
  }
  if (fn) fn();
  return Subscription();
}

CancelToken CancelToken::child() const {
  CancelToken kid;
  // Weak, so that a callback waiting in a long-lived parent does not keep an abandoned child's
  // state alive.
  std::weak_ptr<Subscription::State> weak = kid.state_;
  // If the parent has already fired, the lambda runs here and the child is returned fired, with an
  // empty link.
  auto link = on_fire([weak] {
    if (auto state = weak.lock()) {
      CancelToken proxy;
      proxy.state_ = std::move(state);
      proxy.fire();
    }
  });
  kid.parent_link_ = std::make_shared<Subscription>(std::move(link));
  return kid;
}

}  // namespace orv::agent
