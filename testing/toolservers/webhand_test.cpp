// webhand's pieces without a network: screening table, JSON writing, the bridge request, the
// reply body and the mapping of replies to tool results.
#include "orv/json.hpp"
#include "webhand/browser_tools.hpp"
#include "webhand/mcp_server.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// These refusal texts are compared in full by the table below, so rewording one in the screening
// code means changing it here in the same step.
const char* const kCredential = "检测到向密码/凭证字段输入——凭证应由用户在浏览器原生输入，不经过 AI";
const char* const kPayment = "目标页面属于支付/银行类，AI 不自动操作，请在浏览器手动完成";
const char* const kRisky = "点击动作命中高危关键词（涉及资金/凭证/不可逆操作）";

// The tool name decides which argument is looked at: the selector for typing and clicking, the URL
// for navigation. The same word can therefore end differently: "#password" is refused for
// browser_type but passes for browser_click.
TEST(WebhandScreening, Table) {
  struct Row {
    const char* tool;
    json arguments;
    const char* reason;  // nullptr: allowed
  };
  // Matching ignores case, and by Unicode rules, not just ASCII: U+212A lowers to a plain k, so
  // that row must read as "checkout". Typed text is not examined, and a selector that is a number,
  // or null arguments, count as allowed instead of throwing. For "bank" the host decides:
  // "bank.example.com" and "online.bankofexample.com" are refused, while ".bank" in a query or
  // "bank.x" after # is not part of the host and passes.
  const Row rows[] = {
      {"browser_type", {{"selector", "#Password"}}, kCredential},
      {"browser_type", {{"selector", "input[name=PWD]"}, {"text", "x"}}, kCredential},
      {"browser_type", {{"selector", "#passwd"}}, kCredential},
      {"browser_type", {{"selector", "#card-CVV"}}, kCredential},
      {"browser_type", {{"selector", "#cvc2"}}, kCredential},
      {"browser_type", {{"selector", "[placeholder=请输入密码]"}}, kCredential},
      {"browser_type", {{"selector", "#身份证号"}}, kCredential},
      {"browser_type", {{"selector", "#银行卡"}}, kCredential},
      {"browser_type", {{"selector", "#SECURITY_CODE"}}, kCredential},
      {"browser_type", {{"selector", "#search"}, {"text", "password hunter2"}}, nullptr},
      {"browser_type", {{"selector", 5}}, nullptr},
      {"browser_type", json(nullptr), nullptr},
      {"browser_click", {{"selector", "#btn-submit-pay"}}, kRisky},
      {"browser_click", {{"selector", "button[title=确认订单]"}}, kRisky},
      {"browser_click", {{"selector", "#Delete-Account"}}, kRisky},
      {"browser_click", {{"selector", "#CONFIRM-ORDER"}}, kRisky},
      {"browser_click", {{"selector", ".重置密码"}}, kRisky},
      {"browser_click", {{"selector", "#password"}}, nullptr},
      {"browser_click", {{"selector", "#next"}}, nullptr},
      {"browser_navigate", {{"url", "https://www.alipay.com/"}}, kPayment},
      {"browser_navigate", {{"url", "HTTPS://WWW.PAYPAL.COM/x"}}, kPayment},
      {"browser_navigate", {{"url", "https://tenpay.com"}}, kPayment},
      {"browser_navigate", {{"url", "https://wx.tenpay.com/cgi-bin"}}, kPayment},
      {"browser_navigate", {{"url", "https://pay.weixin.qq.com/index"}}, kPayment},
      {"browser_navigate", {{"url", "https://www.jdpay.com"}}, kPayment},
      {"browser_navigate", {{"url", "https://pay.jd.com/pay"}}, kPayment},
      {"browser_navigate", {{"url", "https://i.meituan.com/pay/order"}}, kPayment},
      {"browser_navigate", {{"url", "https://cashier.example.org"}}, kPayment},
      {"browser_navigate", {{"url", "https://shop.example/checkout.html"}}, kPayment},
      {"browser_navigate", {{"url", "https://shop.example/chec\u212Aout.html"}}, kPayment},  // Kelvin sign
      {"browser_navigate", {{"url", "bank"}}, kPayment},
      {"browser_navigate", {{"url", "https://bank.example.com/"}}, kPayment},
      {"browser_navigate", {{"url", "https://online.bankofexample.com"}}, kPayment},
      {"browser_navigate", {{"url", "https://user@BANK.example:8443/a"}}, nullptr},  // host "user@bank.example:8443"
      {"browser_navigate", {{"url", "https://me.Bank:8443/a"}}, kPayment},
      {"browser_navigate", {{"url", "https://bankofexample.com/"}}, nullptr},
      {"browser_navigate", {{"url", "https://example.com/?to=.bank"}}, nullptr},
      {"browser_navigate", {{"url", "https://example.com#bank.x"}}, nullptr},
      {"browser_navigate", {{"url", "meituan.com/payment"}}, kPayment},
      {"browser_eval", {{"js", "document.querySelector('#password').value='付款'"}}, nullptr},
      {"browser_screenshot", json::object(), nullptr},
  };
  for (const Row& row : rows) {
    const auto reason = webhand::screen_tool_call(row.tool, row.arguments);
    if (row.reason == nullptr) {
      EXPECT_FALSE(reason.has_value()) << row.tool << " " << row.arguments.dump();
    } else {
      // The fallback text turns a call that was wrongly let through into a readable mismatch
      // instead of a read from an empty optional.
      EXPECT_EQ(reason.value_or("(allowed)"), row.reason) << row.tool << " " << row.arguments.dump();
    }
  }
}

TEST(WebhandJson, CompactKeyOrderRawUtf8AndEscapes) {
  const json value = {{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}, {"m", "中文 \"q\" \\ \b\f\n\r\t \x01\x1f\x7f /"}};
  EXPECT_EQ(orv::json::to_text(value),
            "{\"a\":{\"b\":null,\"y\":true},\"m\":\"中文 \\\"q\\\" \\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f /\",\"z\":1}");
  // Both 64-bit limits must survive as integers, since a double would round them. 2.0 keeps its
  // fraction, and 1e-7 keeps a one-digit exponent, where the library's own dump writes 1e-07.
  EXPECT_EQ(orv::json::to_text(json::parse("[18446744073709551615,-9223372036854775808,0.5,1e-7,2.0]")),
            "[18446744073709551615,-9223372036854775808,0.5,1e-7,2.0]");
}

// The message object itself is one level, so 126 arrays make 127 levels and are still answered,
// while 127 arrays make 128 and get an empty string. The answered case is an error reply, and
// sorted keys put "error" first, which is why eight characters are enough to recognise it.
TEST(WebhandServer, DeepMessagesGetNoReplyAndNoCrash) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(webhand::handle_line(R"({"id":)" + nested(200000) + R"(,"method":"ping"})"), "");
  EXPECT_EQ(webhand::handle_line(R"({"id":)" + nested(126) + R"(,"method":"ping"})").substr(0, 8), "{\"error\"");
  EXPECT_EQ(webhand::handle_line(R"({"id":)" + nested(127) + R"(,"method":"ping"})"), "");
  // Brackets inside strings do not count, even after an escaped quote: outer object, array and
  // inner object give 3.
  EXPECT_EQ(orv::json::nesting_depth(R"({"a":"[[[{{","b":[{"c":"\"]"}]})"), 3u);
  EXPECT_EQ(orv::json::nesting_depth("5"), 0u);
}

// Content-Length counts bytes, not characters: the body has 28 characters, but 中 takes three
// bytes, which makes 30.
TEST(WebhandBridge, RequestIsExact) {
  EXPECT_EQ(webhand::bridge_request("/type", R"({"selector":"#q","text":"中"})", "tok"),
            "POST /type HTTP/1.1\r\nHost: 127.0.0.1:9300\r\nContent-Type: application/json\r\n"
            "Authorization: Bearer tok\r\nContent-Length: 30\r\nConnection: close\r\n\r\n"
            R"({"selector":"#q","text":"中"})");
  // An empty token leaves the header in place with a blank value.
  EXPECT_NE(webhand::bridge_request("/click", "{}", "").find("Authorization: Bearer \r\n"), std::string::npos);
}

// The body runs from the first blank line to the next one or to the end, so "trailing" is dropped.
// Without a blank line the headers are incomplete and the result is empty.
TEST(WebhandBridge, ReplyBody) {
  EXPECT_EQ(webhand::reply_body("HTTP/1.1 200 OK\r\nA: b\r\n\r\n{\"ok\":true}"), "{\"ok\":true}");
  EXPECT_EQ(webhand::reply_body("HTTP/1.1 200 OK\r\n\r\n{}\r\n\r\ntrailing"), "{}");
  EXPECT_EQ(webhand::reply_body("HTTP/1.1 200 OK\r\nA: b\r\n"), "");
  EXPECT_EQ(webhand::reply_body(""), "");
}

TEST(WebhandBridge, RepliesBecomeToolResults) {
  using webhand::result_from_reply;
  // Success here means that a reply arrived and parsed; the "ok" inside the body may still be
  // false.
  const auto ok = [](const char* body) { return orv::Result<json>(json::parse(body)); };
  struct Row {
    const char* tool;
    orv::Result<json> reply;
    const char* text;
    bool is_error;
  };
  // Success needs the boolean true: the string "true" or an array body counts as failure. An error
  // that is missing or not a string falls back to 未知错误. Data is written as JSON, so the string
  // hello keeps its quotes and missing data becomes "null"; a screenshot gives a fixed sentence
  // instead of its image data. A failed Result has its own prefix, which separates a lost
  // connection from a refused action.
  const Row rows[] = {
      {"browser_eval", ok(R"({"ok":true,"data":"hello"})"), "\"hello\"", false},
      {"browser_eval", ok(R"({"ok":true,"data":{"z":1,"a":[1,"二"]}})"), R"({"a":[1,"二"],"z":1})", false},
      {"browser_eval", ok(R"({"ok":true})"), "null", false},
      {"browser_screenshot", ok(R"({"ok":true,"data":{"data":"iVBOR"}})"), "(截图已生成，可在面板查看)", false},
      {"browser_screenshot", ok(R"({"ok":false,"error":"CDP 任务未回包"})"), "失败：CDP 任务未回包", true},
      {"browser_click", ok(R"({"ok":false})"), "失败：未知错误", true},
      {"browser_click", ok(R"({"ok":"true","data":1})"), "失败：未知错误", true},
      {"browser_click", ok(R"({"ok":false,"error":5})"), "失败：未知错误", true},
      {"browser_click", ok(R"([true])"), "失败：未知错误", true},
      {"browser_click", orv::Result<json>(orv::fail("连接主进程失败：connection timed out")),
       "无法连接浏览器（主进程可能未启动浏览器）：连接主进程失败：connection timed out", true},
  };
  for (const Row& row : rows) {
    const webhand::McpToolResult r = result_from_reply(row.tool, row.reply);
    EXPECT_EQ(r.text, row.text);
    EXPECT_EQ(r.is_error, row.is_error) << row.text;
  }
  // isError is left out on success, not written as false.
  EXPECT_EQ(orv::json::to_text(webhand::to_json({"x", true})), R"({"content":[{"text":"x","type":"text"}],"isError":true})");
  EXPECT_EQ(orv::json::to_text(webhand::to_json({"x", false})), R"({"content":[{"text":"x","type":"text"}]})");
}

}  // namespace
