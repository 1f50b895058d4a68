#pragma once
// The threads that turns run on. A turn given up at its time limit may keep running until it
// notices its stop; its thread stays here instead of being detached, so that shutdown and tests
// can wait for it. Ended threads are joined the next time a thread starts.

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace orv::agent {

class TurnThreads {
 public:
  // How a thread is started; the default starts a std::thread. Tests pass one that fails.
  using Spawn = std::function<std::thread(std::function<void()>)>;

  TurnThreads();
  explicit TurnThreads(Spawn spawn);
  TurnThreads(const TurnThreads&) = delete;
  TurnThreads& operator=(const TurnThreads&) = delete;
  // Threads still running are left to end on their own; nothing they use is freed under them.
  ~TurnThreads();

  // Runs fn on a new thread kept here until it ends. An exception escaping fn ends only fn.
  // Throws what std::thread throws when no thread can be started (fn is then not run).
  void start(std::function<void()> fn);

  // Waits until every thread started here has ended, those started meanwhile included.
  // Never call it from one of these threads.
  void join_all();

  // Threads whose fn has not returned yet.
  std::size_t running() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  Spawn spawn_;
};

}  // namespace orv::agent
