#include "mcp/remote.hpp"

#include "orv/log.hpp"

#include <fmt/format.h>

namespace orv::mcp {

Result<std::shared_ptr<McpServer>> connect_remote_server(const std::string&, const std::string& url, const HeaderList&,
                                                         const McpOptions&) {
  return fail(fmt::format("remote MCP POST 失败 ({}): {}", url, "remote transport not available yet"));
}

void register_remote_server_task(const std::string& name, const std::string& url, const HeaderList& headers,
                                 McpManager& manager) {
  auto server = connect_remote_server(name, url, headers, manager.options());
  if (!server) {
    log::warn(kCommandsTarget, "[mcp] 用户 remote MCP {} 注册失败: {}", name, server.error());
    return;
  }
  manager.register_server(name, std::move(*server));
  log::info(kCommandsTarget, "[mcp] 用户 remote MCP {} 注册成功 ({})", name, url);
}

}  // namespace orv::mcp
