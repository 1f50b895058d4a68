#include "agent/turn_threads.hpp"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace orv::agent {

// Every running thread holds the shared part, so it outlives the registry object when a turn
// ends after its owner is gone, and its last holder may be one of its own threads.
struct TurnThreads::Shared {
  struct Entry {
    std::thread thread;
    bool ended = false;
  };
  mutable std::mutex mutex;
  std::condition_variable ended_cv;
  std::list<Entry> entries;
  std::size_t running = 0;

  // Removes the ended entries under the lock; the caller joins them outside it.
  std::list<Entry> take_ended() {
    std::list<Entry> out;
    for (auto it = entries.begin(); it != entries.end();) {
      auto next = std::next(it);
      if (it->ended) out.splice(out.end(), entries, it);
      it = next;
    }
    return out;
  }

  ~Shared() {
    const auto self = std::this_thread::get_id();
    for (auto& e : entries) {
      if (!e.thread.joinable()) continue;
      // Only threads past their last use of this part remain; one may be the current thread.
      if (e.thread.get_id() == self)
        e.thread.detach();
      else
        e.thread.join();
    }
  }
};

TurnThreads::TurnThreads()
    : TurnThreads([](std::function<void()> fn) { return std::thread(std::move(fn)); }) {}

TurnThreads::TurnThreads(Spawn spawn) : shared_(std::make_shared<Shared>()), spawn_(std::move(spawn)) {}

TurnThreads::~TurnThreads() = default;

void TurnThreads::start(std::function<void()> fn) {
  std::list<Shared::Entry> ended;
  {
    std::lock_guard lock(shared_->mutex);
    ended = shared_->take_ended();
  }
  for (auto& e : ended)
    if (e.thread.joinable()) e.thread.join();

  std::unique_lock lock(shared_->mutex);
  auto& entry = shared_->entries.emplace_back();
  auto it = std::prev(shared_->entries.end());
  try {
    // The thread waits for the lock before it looks at its entry, so the entry is complete.
    entry.thread = spawn_([shared = shared_, it, fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (...) {
      }
      fn = nullptr;  // what fn holds is released before the thread counts as ended
      std::lock_guard hold(shared->mutex);
      it->ended = true;
      --shared->running;
      shared->ended_cv.notify_all();
    });
  } catch (...) {
    shared_->entries.erase(it);
    throw;
  }
  ++shared_->running;
}

void TurnThreads::join_all() {
  for (;;) {
    std::list<Shared::Entry> taken;
    {
      std::unique_lock lock(shared_->mutex);
      // Entries not ended number `running`: once it is 0, whatever is left has ended.
      shared_->ended_cv.wait(lock, [&] {
        return shared_->running == 0 ||
               std::any_of(shared_->entries.begin(), shared_->entries.end(), [](const auto& e) { return e.ended; });
      });
      taken = shared_->take_ended();
      if (taken.empty() && shared_->entries.empty()) return;
    }
    for (auto& e : taken)
      if (e.thread.joinable()) e.thread.join();
  }
}

std::size_t TurnThreads::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->running;
}

}  // namespace orv::agent
