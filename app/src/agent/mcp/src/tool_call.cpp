#include "mcp/tool_call.hpp"

#include "mcp/stdio_server.hpp"
#include "mcp/transport.hpp"
#include "orv/json.hpp"
#include "orv/log.hpp"
#include "orv/text.hpp"

#include <fmt/format.h>

#include <mutex>

namespace orv::mcp {

std::string flatten_tool_result(const nlohmann::json& result) {
  if (result.is_object()) {
    const auto content = result.find("content");
    if (content != result.end() && content->is_array()) {
      std::string out;
      bool first = true;
      for (const auto& item : *content) {
        auto text = json::get_string(item, "text");
        if (!text) continue;
        if (!first) out += '\n';
        out += *text;
        first = false;
      }
      return out;
    }
  }
  return json::to_text(result);
}

bool is_dead_process_sign(std::string_view error) {
  for (std::string_view sign : {"写 stdin 失败", "写换行失败", "flush 失败", "响应通道关闭"})
    if (error.find(sign) != std::string_view::npos) return true;
  return text::to_lower_ascii(error).find("broken pipe") != std::string::npos;
}

Result<std::string> build_tools_call(McpServer& server, std::string_view tool, std::string_view arguments) {
  auto parsed = json::parse(arguments);
  if (!parsed)
    return fail(fmt::format("工具 {} 的参数 JSON 解析失败: {} | 原文: {}", tool, parsed.error(),
                            text::cut_at_char_boundary(arguments, 100)));
  nlohmann::json params = {{"arguments", std::move(*parsed)}, {"name", tool}};
  auto result = mcp_request(server, "tools/call", params);
  if (!result) return fail(result.error());
  std::string text = flatten_tool_result(*result);
  // A failed tool must not read as a success to the model.
  if (result->is_object() && json::get_bool(*result, "isError").value_or(false))
    return fail(text.empty() ? json::to_text(*result) : std::move(text));
  return text;
}

Result<std::string> call_tool(McpManager& manager, std::string_view tool_name, std::string_view arguments) {
  auto found = manager.find_for_tool(tool_name);
  if (!found) return fail(fmt::format("未找到 MCP 工具: {}", tool_name));
  auto& [name, server] = *found;
  const std::string_view tool = tool_name.substr(name.size() + 1);

  std::lock_guard call(server->call_lock());
  auto first = build_tools_call(*server, tool, arguments);
  if (first || !is_dead_process_sign(first.error())) return first;
  // A server stopped meanwhile is not brought back.
  if (server->retired()) return first;

  log::warn(kBridgeTarget, "[mcp] {} 疑似进程死亡（{}），尝试崩溃自愈重启并重试一次", name, first.error());
  std::string restart_error;
  if (server->remote()) {
    restart_error = "remote MCP 无本地进程可重启";
  } else {
    server->kill_process();
    auto fresh = spawn_stdio_server(name, {server->launch_argv(), server->builtin()}, manager.options());
    if (!fresh) {
      restart_error = fresh.error();
    } else if (!server->replace_contents(**fresh)) {
      return first;
    } else {
      log::info(kBridgeTarget, "[mcp] {} 进程已重启（崩溃自愈）", name);
      return build_tools_call(*server, tool, arguments);
    }
  }
  return fail(fmt::format("{}（且 sidecar 重启失败：{}）", first.error(), restart_error));
}

}  // namespace orv::mcp
