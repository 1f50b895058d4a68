#pragma once
// Child processes with piped standard streams, each in its own process group, and the
// process-tree kill (the whole group and every descendant, never a process that merely reuses
// a dead one's id).

#include "orv/result.hpp"
#include "orv/unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::process {

using orv::UniqueFd;

// `fd`: the descriptor given in SpawnOptions (the caller keeps owning it).
enum class Stdio { pipe, inherit, null, fd };

struct SpawnOptions {
  // argv[0] is the program; without a '/' it is looked up on PATH. Outside programs go by their
  // plain names ("node", "xdg-open"), never with ".exe".
  std::vector<std::string> argv{};
  std::optional<std::filesystem::path> cwd{};
  // Variables added to (or replacing those of) this process's environment, and variables removed.
  std::vector<std::pair<std::string, std::string>> env_set{};
  std::vector<std::string> env_unset{};
  Stdio stdin_mode = Stdio::pipe;
  Stdio stdout_mode = Stdio::pipe;
  Stdio stderr_mode = Stdio::pipe;
  // The child's standard error with Stdio::fd (for instance an open log file).
  int stderr_fd = -1;
  // The child leads a new process group (so a tree kill reaches what it starts).
  bool own_process_group = true;
};

struct ExitStatus {
  int code = -1;   // exit status when the child exited, else -1
  int signal = 0;  // the signal that ended it, else 0
  bool success() const noexcept { return signal == 0 && code == 0; }
};

// A running (or ended, not yet reaped) child. Destroying a Child that still runs kills its tree
// and reaps it, so no child outlives its owner unnoticed.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  std::uint32_t pid() const noexcept { return static_cast<std::uint32_t>(pid_); }
  bool valid() const noexcept { return pid_ > 0; }

  // The parent's ends of the pipes (-1 when that stream is not piped or was taken).
  int stdin_fd() const noexcept { return stdin_.get(); }
  int stdout_fd() const noexcept { return stdout_.get(); }
  int stderr_fd() const noexcept { return stderr_.get(); }
  // Hands a pipe end over to the caller (for instance to an async stream).
  UniqueFd take_stdin() noexcept { return std::move(stdin_); }
  UniqueFd take_stdout() noexcept { return std::move(stdout_); }
  UniqueFd take_stderr() noexcept { return std::move(stderr_); }
  void close_stdin() noexcept { stdin_.reset(); }

  // The exit status when the child has ended (reaping it), else absent.
  std::optional<ExitStatus> try_wait();
  // The exit status when the child has ended, without reaping it: its process group stays
  // reachable for a later kill_tree.
  std::optional<ExitStatus> peek();
  // Waits for the child to end.
  Result<ExitStatus> wait();
  // Waits at most `limit` (also when no process handle can be opened); absent when it still runs.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  // Kills the child's process tree and reaps the child. Always reaches the child and its own
  // process group, even when /proc or a process handle cannot be opened (out of descriptors),
  // and never waits longer than a few seconds: a child that does not end by then (stuck in the
  // kernel) is left to a background reaper and this Child lets go of it.
  ExitStatus kill_tree();

 private:
  friend Result<Child> spawn(const SpawnOptions& options);
  // Polls for the child's end without a descriptor, for at most `limit`.
  std::optional<ExitStatus> poll_for(std::chrono::milliseconds limit);
  int pid_ = -1;
  bool leads_group_ = false;
  std::optional<ExitStatus> status_;
  UniqueFd stdin_, stdout_, stderr_;
};

// Starts a child. The error is the system's text (for instance "No such file or directory").
// The first call makes this process ignore SIGPIPE, so a write to the pipe of a child that has
// ended fails (write_all returns false) instead of ending the process; children start with
// every signal at its default.
Result<Child> spawn(const SpawnOptions& options);

// Ends a process, its process group (when it leads one) and all their descendants, forcibly,
// and waits (briefly) until they are gone. Every outcome is ignored: an id that names no process
// does nothing. Processes are held by handle before they are signalled, so an id reused by an
// unrelated process after the original ended is never hit.
void kill_process_tree(std::uint32_t pid);

// Writes all of `data` to a descriptor; false on failure.
bool write_all(int fd, std::string_view data);
// Reads a descriptor to its end.
Result<std::string> read_all(int fd);

}  // namespace orv::process
