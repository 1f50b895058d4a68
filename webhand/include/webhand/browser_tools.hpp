#pragma once
// One browser tool call: screen it, map it to a path and body of app's local browser bridge, make
// one HTTP/1.1 exchange with the bridge, and turn the answer into a tool result. Every refusal and
// failure is a tool result with isError, never a protocol error.

#include "orv/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace webhand {

inline constexpr std::uint16_t kBridgePort = 9300;
inline constexpr std::string_view kBridgeTokenFile = ".mcp-http-token";

// The "result" of a tools/call reply: one text item; isError only on refusal or failure.
struct McpToolResult {
  std::string text;
  bool is_error = false;
};
nlohmann::json to_json(const McpToolResult& result);

// Answers one parsed tools/call message. Blocks until the bridge exchange ends.
McpToolResult call_browser_tool(const nlohmann::json& message);

// The refusal reason for a call, or nothing. Only navigate, click and type have a rule.
std::optional<std::string> screen_tool_call(std::string_view tool, const nlohmann::json& arguments);

// The bridge token from the data root (looked up anew each time); empty when there is none.
std::string read_bridge_token();

// One POST to the bridge on 127.0.0.1; the reply body as JSON, or an error text.
orv::Result<nlohmann::json> post_to_bridge(std::string_view path, std::string_view body);

// Pieces of the exchange, for tests.
std::string bridge_request(std::string_view path, std::string_view body, std::string_view token);
std::string_view reply_body(std::string_view reply);
McpToolResult result_from_reply(std::string_view tool, const orv::Result<nlohmann::json>& reply);

}  // namespace webhand
