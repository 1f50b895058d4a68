#include "mcp/tool_call.hpp"

#include "mcp/stdio_server.hpp"
#include "mcp/transport.hpp"
#include "orv/json.hpp"
#include "orv/log.hpp"
#include "orv/text.hpp"

#include <fmt/format.h>

#include <mutex>

namespace orv::mcp {

namespace {

constexpr std::size_t kNotedItems = 20;
constexpr std::size_t kNotedUriBytes = 200;

// One left-out item as the note names it: its type, then its MIME type and URI when it has them
// (a resource keeps them in its "resource" member).
std::string describe_item(const nlohmann::json& item) {
  if (!item.is_object()) return item.type_name();
  std::string out = json::get_string(item, "type").value_or("?");
  const auto resource = item.find("resource");
  const nlohmann::json& holder = resource != item.end() && resource->is_object() ? *resource : item;
  if (auto mime = json::get_string(holder, "mimeType")) out += " " + *mime;
  if (auto uri = json::get_string(holder, "uri")) out += " " + std::string(text::cut_at_char_boundary(*uri, kNotedUriBytes));
  return out;
}

}  // namespace

std::string left_out_note(const nlohmann::json& content) {
  std::string items;
  std::size_t shown = 0;
  for (const auto& item : content) {
    if (shown == kNotedItems) break;
    if (shown++ > 0) items += "; ";
    items += describe_item(item);
  }
  if (content.size() > shown) items += fmt::format("; …共 {} 项", content.size());
  return fmt::format("（工具结果没有文本内容，以下内容未转交：{}）", items);
}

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
      // Only non-text items: an empty text would read as a success with nothing in it.
      if (first && !content->empty()) return left_out_note(*content);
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

Result<std::string> build_tools_call(McpServer& server, std::string_view tool, std::string_view arguments,
                                     const CallControl* control) {
  auto parsed = json::parse(arguments);
  if (!parsed)
    return fail(fmt::format("工具 {} 的参数 JSON 解析失败: {} | 原文: {}", tool, parsed.error(),
                            text::cut_at_char_boundary(arguments, 100)));
  // Built member by member: an initializer list would copy the (possibly huge) arguments.
  nlohmann::json params = nlohmann::json::object();
  params["arguments"] = std::move(*parsed);
  params["name"] = tool;
  auto result = mcp_request(server, "tools/call", params, control);
  if (!result) return fail(result.error());
  std::string text = flatten_tool_result(*result);
  // A failed tool must not read as a success to the model.
  if (result->is_object() && json::get_bool(*result, "isError").value_or(false))
    return fail(text.empty() ? json::to_text(*result) : std::move(text));
  return text;
}

namespace {

// Waits for the server's own lock while another call holds it, but never past the call's deadline
// and never once the call is given up. False: not taken.
bool take_call_lock(std::timed_mutex& lock, const CallControl* control) {
  if (!control) {
    lock.lock();
    return true;
  }
  constexpr std::chrono::milliseconds kSlice{20};
  for (;;) {
    if (control->fired()) return false;
    const auto left = control->bound(kSlice);
    if (lock.try_lock_for(left)) {
      if (!control->fired()) return true;
      lock.unlock();
      return false;
    }
    if (left < kSlice) return false;  // the deadline has passed
  }
}

}  // namespace

Result<std::string> call_tool(McpManager& manager, std::string_view tool_name, std::string_view arguments,
                              const CallControl* control) {
  auto found = manager.find_for_tool(tool_name);
  if (!found) return fail(fmt::format("未找到 MCP 工具: {}", tool_name));
  auto& [name, server] = *found;
  const std::string_view tool = tool_name.substr(name.size() + 1);

  if (!take_call_lock(server->call_lock(), control)) {
    if (control && control->fired()) return fail(cancelled_request_text("tools/call"));
    return fail(fmt::format("MCP 服务 {} 正忙（上一个调用尚未结束），等待超时", name));
  }
  std::lock_guard call(server->call_lock(), std::adopt_lock);
  auto first = build_tools_call(*server, tool, arguments, control);
  if (first || !is_dead_process_sign(first.error())) return first;
  // A server stopped meanwhile is not brought back, nor one whose call was given up.
  if (server->retired() || (control && control->fired())) return first;

  log::warn(kBridgeTarget, "[mcp] {} 疑似进程死亡（{}），尝试崩溃自愈重启并重试一次", name, first.error());
  std::string restart_error;
  if (server->remote()) {
    restart_error = "remote MCP 无本地进程可重启";
  } else {
    server->kill_process();
    auto fresh = spawn_stdio_server(name, server->launch(), manager.options());
    if (!fresh) {
      restart_error = fresh.error();
    } else if (!server->replace_contents(**fresh)) {
      return first;
    } else {
      log::info(kBridgeTarget, "[mcp] {} 进程已重启（崩溃自愈）", name);
      return build_tools_call(*server, tool, arguments, control);
    }
  }
  return fail(fmt::format("{}（且 sidecar 重启失败：{}）", first.error(), restart_error));
}

}  // namespace orv::mcp
