/*
 * Serves browser tools to an MCP client as JSON-RPC, one message per line on standard input and
 * one reply per line on standard output. webhand_main checks the arguments and starts serve_mcp,
 * which passes each line to handle_line and writes back what it returns. An empty string from
 * handle_line means there is nothing to send. Requests are handled strictly one after another, and
 * no state is kept here between lines.
 */
#include "webhand/mcp_server.hpp"

#include "orv/json.hpp"
#include "orv/line_reader.hpp"
#include "orv/process.hpp"
#include "orv/text.hpp"
#include "webhand/browser_tools.hpp"

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace webhand {
namespace {

using nlohmann::json;

json string_property(const char* description) { return {{"type", "string"}, {"description", description}}; }

// A null required leaves that key out of the schema, as browser_screenshot does because it takes
// no arguments.
json tool(const char* name, const char* description, json properties, json required) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.is_null()) schema["required"] = std::move(required);
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

json initialize_result() {
  return {{"capabilities", {{"tools", json::object()}}},
          {"protocolVersion", "2024-11-05"},
          {"serverInfo", {{"name", "webhand"}, {"version", "0.1.0"}}}};
}

}  // namespace

json tool_catalogue() {
  return json::array({
      tool("browser_navigate", "让浏览器导航到指定网址。用于打开网页（电商后台/竞品页/表单页）。需先确认浏览器已启动。",
           {{"url", string_property("目标网址（含或不含 http(s)://）")}}, json::array({"url"})),
      tool("browser_click", "用 CSS 选择器点击网页元素（按钮/链接/标签页）。自动算元素中心坐标并模拟点击。",
           {{"selector", string_property("CSS 选择器，如 '#submit-btn' 或 '.nav-item:nth-child(2)'")}},
           json::array({"selector"})),
      tool("browser_type", "在指定输入框里输入文字（先点击聚焦再输入）。用于填搜索词/账号密码/表单。",
           {{"selector", string_property("输入框的 CSS 选择器")}, {"text", string_property("要输入的文字")}},
           json::array({"selector", "text"})),
      tool("browser_screenshot", "截取当前浏览器画面（base64 PNG）。用于让 AI 看页面当前状态、识别下一步该点哪里。",
           json::object(), nullptr),
      tool("browser_eval",
           "在页面里执行一段 JavaScript 并返回结果。用于抓取数据（innerText/表单值/属性）或操作 DOM。谨慎：仅用于读取数据，不要执行破坏性脚本。",
           {{"js", string_property("要执行的 JavaScript 表达式")}}, json::array({"js"})),
  });
}

std::string handle_line(std::string_view line) {
  const std::string_view text = orv::text::trim_unicode_space(line);
  // Depth is checked on the raw text, before parsing, so input nested too deeply never becomes a
  // json value.
  if (text.empty() || orv::json::nesting_depth(text) > orv::json::max_nesting_depth) return {};
  // With exceptions turned off, malformed text yields a discarded value, which the next check
  // turns into no reply.
  const json message = json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return {};

  // A missing or non-string method stays empty and falls through to the last two branches.
  std::string method;
  if (const auto m = message.find("method"); m != message.end() && m->is_string()) method = m->get<std::string>();
  const auto id_member = message.find("id");
  const bool has_id = id_member != message.end();
  // The id is echoed with its JSON type intact: 7 returns as 7, "7" as "7".
  const json id = has_id ? *id_member : json(nullptr);

  json reply = {{"id", id}, {"jsonrpc", "2.0"}};
  if (method == "initialize") {
    reply["result"] = initialize_result();
  } else if (method == "tools/list") {
    reply["result"] = {{"tools", tool_catalogue()}};
  } else if (method == "tools/call") {
    reply["result"] = to_json(call_browser_tool(message));
  } else if (method == "notifications/initialized" || !has_id) {
    return {};
  } else {
    // Reached only with an id: {"id":1,"method":"ping"} gets -32601, method not found, while the
    // same message without an id gets no reply.
    reply["error"] = {{"code", -32601}, {"message", "未知方法：" + method}};
  }
  return orv::json::to_text(reply);
}

void serve_mcp(int in_fd, int out_fd) {
  orv::LineReader reader(in_fd);
  std::string line;
  while (reader.read_line(line) == orv::LineReader::Status::line) {
    if (!line.empty() && line.back() == '\n') {
      // Removes a single line ending, so "{}\r\n" becomes "{}".
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    // Invalid UTF-8 ends the whole session, not just this line.
    if (!orv::text::is_valid_utf8(line)) return;
    std::string reply = handle_line(line);
    if (reply.empty()) continue;
    reply += '\n';
    orv::process::write_all(out_fd, reply);  // a failed write is ignored: the client has gone
  }
}

int webhand_main(int argc, char** argv) {
  // Running with no argument serves just like "mcp"; any other first argument exits with 2.
  if (argc >= 2 && std::string_view(argv[1]) != "mcp") {
    std::fputs("[webhand] 用法：webhand mcp\n", stderr);
    return 2;
  }
  // Without this, writing to a closed pipe would kill the process before write_all could fail.
  std::signal(SIGPIPE, SIG_IGN);
  serve_mcp(STDIN_FILENO, STDOUT_FILENO);
  return 0;
}

}  // namespace webhand
