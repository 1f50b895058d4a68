/*
 * Screens a tools/call message, forwards it to the bridge and words the outcome for the agent.
 * call_browser_tool reads the tool name and arguments, lets screen_tool_call refuse first, then
 * finds the tool in the route table, builds the JSON body and hands the reply to
 * result_from_reply. Malformed messages raise no exception on the way: lookups fall back to null
 * or empty values. The tables are constants, so calls share no changing state.
 */
#include "webhand/browser_tools.hpp"

#include "orv/json.hpp"
#include "orv/text.hpp"

#include <array>

namespace webhand {
namespace {

using nlohmann::json;

// A missing member or a non-object gives a shared null, so lookups can be chained without checks.
// Otherwise the reference points into `object`, which must outlive it.
const json& member(const json& object, const char* name) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(name);
  return it == object.end() ? kNull : *it;
}

std::string string_field(const json& object, const char* name) {
  return orv::json::get_string(object, name).value_or(std::string());
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Plain substring search, case-sensitive: callers lower the text first, so table entries must be
// in lower case or they can never match.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (contains(text, w)) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 9> kCredentialWords{"password", "passwd", "pwd",  "密码",         "cvv",
                                                           "cvc",      "身份证", "银行卡", "security_code"};
// Searched for in the whole URL, not only the host, so a path such as "/checkout.html" matches
// "checkout." too.
constexpr std::array<std::string_view, 10> kPaymentPatterns{
    "alipay.com", "paypal.com", "tenpay.com", "wx.tenpay.com", "pay.weixin.qq.com",
    "jdpay.com",  "pay.jd.com", "meituan.com/pay", "cashier.",  "checkout."};
constexpr std::array<std::string_view, 16> kRiskyClickWords{
    "付款", "转账", "确认订单", "提交订单", "结账", "还款", "提现", "充值", "删除账号", "注销", "格式化",
    "改密码", "重置密码", "submit-pay", "confirm-order", "delete-account"};

bool is_bank_host(std::string_view url) {
  std::string_view host = url;
  if (const auto scheme = host.find("://"); scheme != std::string_view::npos) host = host.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  return host == "bank" || host.starts_with("bank.") || contains(host, ".bank");
}

McpToolResult failure(std::string text) { return {std::move(text), true}; }

// Ties a tool to its bridge path and to the arguments copied into the body under the same names;
// nullptr marks an unused slot.
struct Route {
  std::string_view tool;
  std::string_view path;
  std::array<const char*, 2> fields;
};
constexpr std::array<Route, 5> kRoutes{{
    {"browser_navigate", "/navigate", {"url", nullptr}},
    {"browser_click", "/click", {"selector", nullptr}},
    {"browser_type", "/type", {"selector", "text"}},
    {"browser_eval", "/eval", {"js", nullptr}},
    {"browser_screenshot", "/screenshot", {nullptr, nullptr}},
}};

}  // namespace

json to_json(const McpToolResult& result) {
  json out = {{"content", json::array({{{"text", result.text}, {"type", "text"}}})}};
  if (result.is_error) out["isError"] = true;
  return out;
}

// Rules match the tool name exactly and look at one argument each; a missing argument reads as
// empty and matches nothing.
std::optional<std::string> screen_tool_call(std::string_view tool, const json& arguments) {
  if (tool == "browser_type") {
    if (contains_any(orv::text::to_lower_unicode(string_field(arguments, "selector")), kCredentialWords))
      return "检测到向密码/凭证字段输入——凭证应由用户在浏览器原生输入，不经过 AI";
  } else if (tool == "browser_navigate") {
    const std::string url = orv::text::to_lower_unicode(string_field(arguments, "url"));
    if (contains_any(url, kPaymentPatterns) || is_bank_host(url))
      return "目标页面属于支付/银行类，AI 不自动操作，请在浏览器手动完成";
  } else if (tool == "browser_click") {
    if (contains_any(orv::text::to_lower_unicode(string_field(arguments, "selector")), kRiskyClickWords))
      return "点击动作命中高危关键词（涉及资金/凭证/不可逆操作）";
  }
  return std::nullopt;
}

McpToolResult result_from_reply(std::string_view tool, const orv::Result<json>& reply) {
  if (!reply) return failure("无法连接浏览器（主进程可能未启动浏览器）：" + reply.error());
  const json& body = *reply;
  const json& ok = member(body, "ok");
  // Only a boolean true counts as success; a missing "ok", 1 or "true" is handled as a failure.
  if (ok.is_boolean() && ok.get<bool>()) {
    // The screenshot's data is left out; the agent gets a fixed notice instead.
    if (tool == "browser_screenshot") return {"(截图已生成，可在面板查看)", false};
    return {orv::json::to_text(member(body, "data")), false};
  }
  const json& error = member(body, "error");
  return failure("失败：" + (error.is_string() ? error.get<std::string>() : std::string("未知错误")));
}

McpToolResult call_browser_tool(const json& message) {
  const json& params = member(message, "params");
  const json& name_value = member(params, "name");
  const std::string tool = name_value.is_string() ? name_value.get<std::string>() : std::string();
  const json& arguments = member(params, "arguments");

  // Comes before the route lookup, so a refused call never opens a connection.
  if (auto reason = screen_tool_call(tool, arguments)) {
    return failure("已拦截：" + *reason + "。请在浏览器中手动完成此操作。");
  }
  for (const Route& route : kRoutes) {
    if (route.tool != tool) continue;
    json body = json::object();
    for (const char* field : route.fields) {
      // Only the route's fields are sent, and a missing one goes as an empty string: browser_type
      // with just the selector "#q" sends "#q" and an empty "text".
      if (field != nullptr) body[field] = string_field(arguments, field);
    }
    return result_from_reply(tool, post_to_bridge(route.path, orv::json::to_text(body)));
  }
  return failure("未知工具：" + tool);
}

}  // namespace webhand
