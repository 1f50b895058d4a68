#pragma once
// A value behind its own mutex. Each part of the shared agent state is one of these; a holder
// takes it for one short step and never keeps it across a suspension point.

#include <mutex>
#include <utility>

namespace orv::agent {

template <class T>
class Guarded {
 public:
  // Access to the value for as long as this object lives.
  class Locked {
   public:
    Locked(std::mutex& m, T& v) : lock_(m), value_(&v) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() { return Locked(mutex_, value_); }

  // Runs fn(value) under the lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard<std::mutex> hold(mutex_);
    return std::forward<F>(fn)(value_);
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace orv::agent
