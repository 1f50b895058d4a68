#pragma once
// What the dispatcher and the enable_capability tool need of the tool-server client, as one small
// seam. The real one reads the manager from the shared state at every call (it is set once the
// background start has made it; until then no server runs and none can be started).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_state.hpp"
#include "mcp/records.hpp"
#include "mcp/transport.hpp"
#include "orv/result.hpp"

namespace orv::dispatch {

class ToolServers {
 public:
  virtual ~ToolServers() = default;
  // Whether the name is "<registered server>_<tool>".
  virtual bool is_mcp_tool(agent::AgentState& state, std::string_view name) = 0;
  // One tools/call; a result the server marks as an error is a failure carrying its text. The
  // control (may be null) gives the call up: when it fires, or at its deadline.
  virtual Result<std::string> call_tool(agent::AgentState& state, std::string_view name, std::string_view arguments,
                                        const mcp::CallControl* control) = 0;
  virtual std::vector<std::string> running_server_names(agent::AgentState& state) = 0;
  // The launch command of a built-in server, or nothing when its program is not installed.
  virtual std::optional<mcp::LaunchCommand> resolve_builtin(agent::AgentState& state, std::string_view id) = 0;
  // Starts and registers a server; the error text on failure.
  virtual Result<> start_server(agent::AgentState& state, const std::string& id, const mcp::LaunchCommand& launch) = 0;
};

// The real client over `AgentState::mcp_manager` and the built-in launch table.
std::shared_ptr<ToolServers> make_mcp_tool_servers();

}  // namespace orv::dispatch
