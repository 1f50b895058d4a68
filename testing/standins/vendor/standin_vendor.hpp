#pragma once
// Starts the stand-in vendor service (vendor.mjs) as a child process on an ephemeral loopback
// port, for tests and benchmarks. The process is stopped when the handle is destroyed.

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "orv/result.hpp"

namespace orv::standin {

class StandinVendor {
 public:
  // Starts the service with a scenario (JSON text, see README.md).
  static orv::Result<std::unique_ptr<StandinVendor>> start(std::string_view scenario_json);
  ~StandinVendor();
  StandinVendor(const StandinVendor&) = delete;
  StandinVendor& operator=(const StandinVendor&) = delete;

  const std::string& origin() const { return origin_; }  // "http://127.0.0.1:<port>"
  int port() const { return port_; }

  // The requests received so far, as the JSON array text of GET /__requests.
  orv::Result<std::string> requests_json() const;
  // Replaces the scenario and forgets counters and recorded requests.
  orv::Result<void> set_scenario(std::string_view scenario_json) const;

 private:
  StandinVendor() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string origin_;
  std::string scenario_path_;
};

}  // namespace orv::standin
