#pragma once
// Pieces both remote transports share: the texts of their failures and the reading of a reply.

#include "http/request.hpp"
#include "orv/json.hpp"
#include "orv/result.hpp"
#include "orv/text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::mcp::remote_detail {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kStopped = "connection closed: server stopped";
// How long the notice that a request was given up may take; nobody waits for its answer.
inline constexpr std::chrono::milliseconds kNoticeLimit{5'000};

inline bool visible_ascii(std::string_view text) {
  for (const unsigned char c : text)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
  return true;
}

inline std::string cut(std::string_view text, std::size_t bytes) {
  return std::string(text::cut_at_char_boundary(text, bytes));
}

// A reply message as a request's outcome: its "result", or the remote error texts.
inline Result<nlohmann::json> interpret_reply(const nlohmann::json& reply, std::string_view url,
                                              std::string_view body) {
  if (reply.is_object()) {
    if (auto e = reply.find("error"); e != reply.end())
      return fail(fmt::format("remote MCP 错误 ({}): {}", url, json::to_text(*e)));
    if (auto r = reply.find("result"); r != reply.end()) return *r;
  }
  return fail(fmt::format("remote MCP 响应无 result ({}): {}", url, cut(body, 200)));
}

// The error of a body step that ends the reading.
inline std::string body_error(const http::Step& step) {
  switch (step.kind) {
    case http::Step::Kind::too_large:
      return "remote MCP 读 body 失败: body too large";
    case http::Step::Kind::cancelled:
      return fmt::format("remote MCP 读 body 失败: {}", kStopped);
    default:
      return fmt::format("remote MCP 读 body 失败: {}", step.failure.text);
  }
}

// Waits for the response head: nothing when it came, else "remote MCP <verb> 失败 (<url>): <why>".
inline std::optional<std::string> wait_head_failure(http::Exchange& ex, std::string_view verb, std::string_view url) {
  switch (ex.wait_head()) {
    case http::Wait::ready:
      return std::nullopt;
    case http::Wait::cancelled:
      return fmt::format("remote MCP {} 失败 ({}): {}", verb, url, kStopped);
    default:
      return fmt::format("remote MCP {} 失败 ({}): {}", verb, url, ex.failure().text);
  }
}

// The whole body of an exchange whose head has arrived.
inline Result<std::string> read_all(http::Exchange& ex) {
  std::string body;
  for (;;) {
    auto step = ex.read();
    if (step.kind == http::Step::Kind::data) {
      body += step.bytes;
    } else if (step.kind == http::Step::Kind::end) {
      return body;
    } else if (step.kind != http::Step::Kind::waiting) {
      return fail(body_error(step));
    }
  }
}

// The configured headers, then ours; "Content-Type: application/json" unless the user set one.
inline void add_headers(http::Request& req, const Headers& configured, std::string_view accept, bool json_body) {
  bool has_content_type = false;
  for (const auto& [name, value] : configured) {
    req.headers.push_back({name, value});
    has_content_type = has_content_type || text::to_lower_ascii(name) == "content-type";
  }
  req.headers.push_back({"Accept", std::string(accept)});
  if (json_body && !has_content_type) req.headers.push_back({"Content-Type", "application/json"});
}

}  // namespace orv::mcp::remote_detail
