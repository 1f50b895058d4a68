/*
 * Flattens the tools of each server in the manager's snapshot into one list, prefixing names with
 * the server's: server "files", tool "read" gives "files_read".
 */
#include "mcp/tool_defs.hpp"

namespace orv::mcp {

std::vector<llm::ToolDef> collect_mcp_tools(McpManager& manager) {
  std::vector<llm::ToolDef> defs;
  for (const auto& [name, server] : manager.snapshot()) {
    for (auto& tool : server->tool_list()) {
      llm::ToolDef def;
      def.name = tool.server_name + "_" + tool.name;
      def.description = std::move(tool.description);
      def.parameters = std::move(tool.input_schema);
      defs.push_back(std::move(def));
    }
  }
  return defs;
}

}  // namespace orv::mcp
