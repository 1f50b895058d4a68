#pragma once
// Benchmarks measure an operation in a child process of its own: its wall time and its peak
// resident set, untouched by what the benchmark process itself holds.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>
#include <utility>

namespace orv::testing {

// Runs `work` in a child (its return value is the child's exit status); gives the wall time
// (seconds) and the child's peak resident set (KiB). A failing child is reported on stderr.
inline std::pair<double, long> in_child(const std::function<int()>& work) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 1;
    try {
      rc = work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "child: %s\n", e.what());
    }
    ::_exit(rc);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "child failed: %d\n", status);
  return {secs, usage.ru_maxrss};
}

// For a work function: replaces the child with `sh -c command` (127 when that fails).
inline int exec_shell(const std::string& command) {
  ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
  return 127;
}

}  // namespace orv::testing
