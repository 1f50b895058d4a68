#pragma once
// The dispatcher: routes every named call of the page to its command and answers it.

#include "host/command.hpp"

#include <cstddef>
#include <functional>
#include <memory>

namespace orv::host {

// Runs work on worker threads (the async runtime).
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void post(std::move_only_function<void()> work) = 0;
};

// A fixed pool of worker threads; joins them when destroyed.
class ThreadPoolRunner final : public TaskRunner {
 public:
  explicit ThreadPoolRunner(std::size_t threads);
  ~ThreadPoolRunner() override;
  void post(std::move_only_function<void()> work) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Dispatcher {
 public:
  Dispatcher(const CommandTable& table, const StateRegistry& states, TaskRunner& workers)
      : table_(table), states_(states), workers_(workers) {}

  // True when the name is a command: it has then been answered (Runs::now) or handed to a
  // worker that answers when done. False for any other name: nothing is read or answered.
  bool dispatch(CommandCall& call);

  // dispatch, and for an unknown name the answer "Command {} not found".
  void dispatch_or_reject(CommandCall call);

 private:
  const CommandTable& table_;
  const StateRegistry& states_;
  TaskRunner& workers_;
};

// Runs one command's body on the calling thread and answers the call.
void run_command(const CommandSpec& spec, CommandCall call, const StateRegistry& states);

}  // namespace orv::host
