#pragma once
// The benchmarks' npm SDK peer: a node script run from testing/ (where its packages are), its
// standard output is its one result line.

#include "orv/process.hpp"

#include <string>
#include <vector>

namespace orv::mcp::bench {

inline std::string run_sdk_peer(std::vector<std::string> argv) {
  orv::process::SpawnOptions peer;
  peer.argv = std::move(argv);
  peer.cwd = ORV_SOURCE_DIR "/testing";
  peer.stderr_mode = orv::process::Stdio::inherit;
  auto child = orv::process::spawn(peer);
  if (!child) return "(the peer did not start: " + child.error() + ")\n";
  auto out = orv::process::read_all(child->stdout_fd());
  (void)child->wait();
  return out.value_or("(no result)\n");
}

}  // namespace orv::mcp::bench
