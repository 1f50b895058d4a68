/*
 * Answers the dispatcher's questions about tool servers from the MCP manager and app handle kept
 * in the agent state. The object has no state of its own and looks these up on each call, so it
 * can be created before they are set.
 */
#include "dispatch/tool_servers.hpp"

#include "mcp/launch_table.hpp"
#include "mcp/tool_call.hpp"

namespace orv::dispatch {
namespace {

class McpToolServers final : public ToolServers {
 public:
  bool is_mcp_tool(agent::AgentState& state, std::string_view name) override {
    // Copied to a local so that the check and the use see the same manager. Without one no name
    // counts as a server tool, and the dispatcher goes on to its later routes.
    auto manager = state.mcp_manager;
    return manager && manager->find_for_tool(name).has_value();
  }
  Result<std::string> call_tool(agent::AgentState& state, std::string_view name, std::string_view arguments,
                                const mcp::CallControl* control) override {
    auto manager = state.mcp_manager;
    // Reached when the manager went away after is_mcp_tool had said yes, for instance.
    if (!manager) return fail(std::string("MCP 服务尚未启动"));
    return mcp::call_tool(*manager, name, arguments, control);
  }
  std::vector<std::string> running_server_names(agent::AgentState& state) override {
    auto manager = state.mcp_manager;
    return manager ? manager->running_server_names() : std::vector<std::string>{};
  }
  std::optional<mcp::LaunchCommand> resolve_builtin(agent::AgentState& state, std::string_view id) override {
    auto app = state.app_handle;
    if (!app) return std::nullopt;
    return mcp::resolve_builtin_server(*app, id);
  }
  Result<> start_server(agent::AgentState& state, const std::string& id, const mcp::LaunchCommand& launch) override {
    auto manager = state.mcp_manager;
    if (!manager) return fail(std::string("引擎未就绪"));
    return manager->start_server(id, launch);
  }
};

}  // namespace

std::shared_ptr<ToolServers> make_mcp_tool_servers() { return std::make_shared<McpToolServers>(); }

}  // namespace orv::dispatch
