#pragma once
// The production parts of SessionServices: the tool-server registry behind the ToolServers seam,
// and the tool batch with its permission gate.

#include <memory>

#include "commands/session_commands.hpp"

namespace orv::mcp {
class McpManager;
}

namespace orv::commands {

// The ToolServers seam over the tool-server client's registry.
std::shared_ptr<ToolServers> mcp_tool_servers(std::shared_ptr<mcp::McpManager> manager);

// The services of the running program: the vendor's model, the tool batch over the built-in
// executor, and the agent state's tool-server registry (none when it has no manager).
SessionServices program_services(const agent::AgentState& state);

}  // namespace orv::commands
