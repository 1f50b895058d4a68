#pragma once
// The background start of the tool servers: the enabled built-in servers whose files exist and
// the user's servers from "mcp-servers.json", one thread per server, all at once.

#include "agent/agent_state.hpp"
#include "mcp/records.hpp"
#include "mcp/remote.hpp"
#include "mcp/user_config.hpp"

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orv::mcp {

// One server to start.
struct StartJob {
  enum class Kind { builtin, local, remote };
  Kind kind = Kind::builtin;
  std::string name;
  LaunchCommand launch;  // builtin, local
  std::string url;       // remote
  HeaderList headers;    // remote
};

// The built-in names in the order the background start visits them.
const std::vector<std::string>& builtin_start_order();

// The jobs of the user's entries, by the entry rules (invalid entries skipped, two of them with a
// warning). Entries named like built-in servers are started like any other.
std::vector<StartJob> user_start_jobs(const std::map<std::string, nlohmann::json>& entries);

struct BackgroundStart {
  std::shared_ptr<const agent::AppHandle> app;  // absent: nothing starts
  std::shared_ptr<McpManager> manager;
  std::set<std::string> enabled;  // a copy of the enabled capabilities
  // Where "mcp-servers.json" is; empty: the agent configuration folder of `app`.
  ConfigDirSource config_dir{};
};

// Starts everything and returns once every job has ended (each logs its own outcome).
void start_mcp_servers(BackgroundStart inputs);

// The same on a thread of its own, not awaited.
void spawn_mcp_background_start(BackgroundStart inputs);

}  // namespace orv::mcp
