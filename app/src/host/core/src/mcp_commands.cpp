/*
 * Stores and returns the user's MCP server settings as JSON. Both handlers pass the mcp functions
 * a callback that finds the config directory, so the folder is looked up when those functions ask
 * for it.
 */
#include "host/mcp_commands.hpp"

#include "agent/config_dir.hpp"
#include "host/host_paths.hpp"
#include "mcp/user_config.hpp"
#include "orv/json.hpp"

namespace orv::host {

namespace {

// The capability switches the command accepts (and checks) but does not act on.
constexpr std::string_view kSwitches[] = {"enableComputerUse", "enableRag",   "enableEmail", "enableHot",
                                          "enableExcel",       "enableDocs",  "enablePdf",   "enablePsd",
                                          "enableVideo",       "enableCad",   "enableBrowser", "enableSheetkit"};

mcp::ConfigDirSource config_dir_of(std::shared_ptr<HostPaths> paths) {
  // The callback owns its share of paths and so stays usable after the handler that made it
  // returns.
  return [paths = std::move(paths)]() -> Result<std::filesystem::path> {
    return agent::agent_config_dir([&] { return paths->ensure_data_root(); }, [&] { return paths->app_data_dir(); });
  };
}

Reply set_mcp_servers(CommandContext& ctx) {
  auto text = ctx.args().text("mcpServersJson");
  if (!text) return fail(text.error());
  // A switch that fails its check ends the call here, before anything is saved.
  for (auto key : kSwitches)
    if (auto flag = ctx.args().opt_flag(key); !flag) return fail(flag.error());
  auto paths = ctx.state<HostPaths>("app");
  if (!paths) return fail(paths.error());
  if (auto saved = mcp::save_user_mcp_servers(config_dir_of(*paths), *text); !saved) return fail(saved.error());
  return nullptr;
}

Reply get_mcp_servers(CommandContext& ctx) {
  auto paths = ctx.state<HostPaths>("app");
  if (!paths) return fail(paths.error());
  auto value = json::parse_ordered(mcp::user_mcp_servers_json(config_dir_of(*paths)));
  // Text that does not parse gives the page an empty object, not an error.
  if (!value) return JsonValue::object();
  return std::move(*value);
}

}  // namespace

void register_mcp_commands(CommandTable& table) {
  table.add({"set_mcp_servers", Runs::now, set_mcp_servers});
  table.add({"get_mcp_servers", Runs::now, get_mcp_servers});
}

}  // namespace orv::host
