#pragma once
// One running instance per user and application identifier. The first process listens on an
// abstract Unix socket named after the identifier and the user id; a later launch connects,
// hands over its arguments and working directory, waits for the acknowledgement and exits 0.
// ORV_INSTANCE_KEY replaces the name (so parallel tests do not meet).

#include "orv/result.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orv::host {

struct Handover {
  std::vector<std::string> args;
  std::string cwd;
};

class InstanceListener {
 public:
  explicit InstanceListener(int fd) : fd_(fd) {}
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  // The listening socket (non-blocking), for the event loop to watch.
  int fd() const { return fd_; }
  // Takes one waiting launch, if any, and acknowledges it.
  std::optional<Handover> accept_one();

 private:
  int fd_;
};

struct InstanceClaim {
  // Set when this process is the first: keep it for the life of the process.
  std::unique_ptr<InstanceListener> listener;
  // True when a running instance holds the name: exit with status 0. Once a launch has reached
  // it, it never runs as an instance of its own, even when no acknowledgement comes back.
  bool handed_over = false;
  // Whether the running instance acknowledged in time (a stopped or busy one takes the
  // hand-over from its queue later).
  bool acknowledged = false;
};

// The socket name for an application identifier: ORV_INSTANCE_KEY, else "<identifier>-<uid>".
std::string instance_key(const std::string& identifier);

// Becomes the first instance, or hands over to the running one.
// `io_timeout` bounds each wait for the running instance.
Result<InstanceClaim> claim_instance(const std::string& key, const Handover& mine,
                                     std::chrono::milliseconds io_timeout = std::chrono::milliseconds(3000));

}  // namespace orv::host
