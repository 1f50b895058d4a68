#pragma once
// The GUI-control proxy: starts the outside driver as a child with piped standard streams, passes
// the client's lines to it after screening, and relays the driver's lines back. Two threads: the
// main one (client input, driver input, block replies) and the relay (driver output to our
// standard output); both write standard output under one lock, one whole line at a time.

#include "orv/result.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace deskguard {

// Our standard output, shared by both threads: every line is written whole and flushed under the lock.
struct SharedOutput {
  explicit SharedOutput(int fd) : fd(fd) {}
  bool write_line(std::string_view line);

  std::mutex lock;
  int fd;
};

// Starts the driver and serves until the client's input ends; then closes the driver's input and
// waits for the relay and for the driver. Error texts are the program's own.
orv::Result<> run_proxy(const std::string& driver_path, const std::vector<std::string>& driver_args);

// Copies the driver's output lines to the shared output until the driver's output ends (body of
// the relay thread). Closes `driver_stdout` when it stops.
void relay_driver_output(const std::shared_ptr<SharedOutput>& out, int driver_stdout);

// The program: argument check, run_proxy, error line, exit status (0, 1, or 2 without a driver path).
int deskguard_main(int argc, char** argv);

}  // namespace deskguard
