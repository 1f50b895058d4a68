#pragma once
// The outside driver as our child: standard input and output piped to us, standard error,
// environment and working folder inherited. On Linux the child is killed when we die, so the
// driver never outlives the proxy (the parent-death signal is set in the child before exec).

#include "orv/result.hpp"

#include <string>
#include <sys/types.h>
#include <vector>

namespace deskguard {

class DriverProcess {
 public:
  // Error text: the operating system's reason.
  static orv::Result<DriverProcess> spawn(const std::string& path, const std::vector<std::string>& args);

  DriverProcess(DriverProcess&& other) noexcept;
  DriverProcess& operator=(DriverProcess&&) = delete;
  DriverProcess(const DriverProcess&) = delete;
  ~DriverProcess();

  // Hands over the pipe ends; the caller closes them.
  int take_stdin() noexcept;
  int take_stdout() noexcept;

  // Waits for the child's exit; its exit status, or the reason the wait failed.
  orv::Result<int> wait();

 private:
  DriverProcess(pid_t pid, int in, int out) : pid_(pid), stdin_(in), stdout_(out) {}
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

}  // namespace deskguard
