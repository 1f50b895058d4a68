/*
 * Connects the session commands to the real tool servers and tool runner. An adapter forwards the
 * commands' server requests to a shared manager and to the mcp functions, and program_services
 * puts that adapter into the services it returns, next to a factory that builds a tool batch
 * around a given executor.
 */
#include "commands/wiring.hpp"

#include <fmt/format.h>

#include "dispatch/dispatcher.hpp"
#include "mcp/background_start.hpp"
#include "mcp/launch_table.hpp"
#include "mcp/records.hpp"
#include "mcp/tool_defs.hpp"
#include "subagent/roles.hpp"
#include "toolexec/tool_batch.hpp"
#include "tools/executor.hpp"

namespace orv::commands {
namespace {

class McpToolServers final : public ToolServers {
 public:
  explicit McpToolServers(std::shared_ptr<mcp::McpManager> manager) : manager_(std::move(manager)) {}

  std::vector<std::string> running_server_names() override { return manager_->running_server_names(); }
  void shutdown_all_servers() override { manager_->shutdown_all_servers(); }
  void stop_server(const std::string& name) override { manager_->stop_server(name); }
  BuiltinStart start_builtin(const agent::AppHandle& app, const std::string& name) override {
    auto launch = mcp::resolve_builtin_server(app, name);
    // A missing launch entry, an empty command line and an empty program name all count as
    // no_launch; failed is kept for a start that was tried and carries its error text.
    if (!launch || launch->argv.empty() || launch->argv.front().empty()) return {BuiltinStart::Kind::no_launch, {}};
    if (auto started = manager_->start_server(name, *launch); !started) {
      return {BuiltinStart::Kind::failed, started.error()};
    }
    return {};
  }
  bool is_builtin_server(std::string_view name) override { return mcp::is_builtin_server(name); }
  void spawn_background_start(std::shared_ptr<agent::AppHandle> app, std::set<std::string> enabled) override {
    mcp::BackgroundStart inputs;
    inputs.app = std::move(app);
    // The background start gets its own shared reference, so the manager stays alive for it even
    // if this adapter is destroyed first.
    inputs.manager = manager_;
    inputs.enabled = std::move(enabled);
    mcp::spawn_mcp_background_start(std::move(inputs));
  }
  std::vector<llm::ToolDef> collect_mcp_tools() override { return mcp::collect_mcp_tools(*manager_); }
  void set_user_token(std::string_view token) override { mcp::set_user_token(token); }

 private:
  std::shared_ptr<mcp::McpManager> manager_;
};

}  // namespace

std::shared_ptr<ToolServers> mcp_tool_servers(std::shared_ptr<mcp::McpManager> manager) {
  return std::make_shared<McpToolServers>(std::move(manager));
}

SessionServices program_services(const agent::AgentState& state) {
  SessionServices s;
  // The manager is read once, here. Services built before the state has one keep their default
  // servers value, even if a manager is set later.
  if (state.mcp_manager) s.servers = mcp_tool_servers(state.mcp_manager);
  // The factory captures nothing from the state, so it may outlive it. Each call makes a new
  // dispatcher and batch; every dispatch option except the executor keeps its default.
  s.tool_batch = [](std::shared_ptr<tools::ToolExecutor> executor) -> std::shared_ptr<turn::ToolBatchRunner> {
    dispatch::DispatchOptions options;
    options.executor = std::move(executor);
    toolexec::ToolBatchOptions batch;
    batch.role_title = [](std::string_view slug) { return subagent::role_title(slug); };
    return std::make_shared<toolexec::ToolBatch>(std::make_shared<dispatch::Dispatcher>(std::move(options)),
                                                 std::move(batch));
  };
  return s;
}

}  // namespace orv::commands
