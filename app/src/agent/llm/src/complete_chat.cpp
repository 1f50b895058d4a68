/*
 * Performs a chat completion in one blocking exchange and returns the text of the first choice.
 * The body comes from the streaming builder with its streaming fields changed, so both kinds of
 * call share messages, tools and images. After the transfer, the stage it reached is judged first,
 * then the HTTP status, and only a complete 2xx body is parsed.
 */
#include "llm/complete_chat.hpp"

#include <nlohmann/json.hpp>

#include "http/request.hpp"
#include "llm/vendor.hpp"
#include "orv/log.hpp"
#include "orv/text.hpp"
#include "vendor/vendor.hpp"

namespace orv::llm {
namespace {

constexpr std::string_view kLogTarget = "app_lib::agent::llm_client";

// Integer division drops part seconds: 90000 ms reads as 90s, 1500 ms as 1s.
std::string headers_timeout_text(std::chrono::milliseconds limit) {
  return "LLM 请求失败: connection timeout（" + std::to_string(limit.count() / 1000) + "s 未收到响应头）";
}

}  // namespace

// The parse here may throw on bad input, so it relies on build_chat_request returning valid JSON.
// stream_options is removed because it belongs to streamed answers.
std::string build_complete_request(const ChatRequest& request) {
  auto body = nlohmann::json::parse(build_chat_request(request));
  body["stream"] = false;
  body.erase("stream_options");
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

orv::Result<std::string> complete_chat(const ChatRequest& request, std::string_view user_token,
                                       std::string_view origin, const CompleteLimits& limits) {
  std::string base;
  // An empty origin selects the configured one; a given origin is normalized before use.
  if (origin.empty()) {
    auto configured = orv::vendor::vendor_origin();
    if (!configured) return orv::fail("LLM 请求失败: builder error: " + configured.error());
    base = *configured;
  } else {
    auto checked = orv::vendor::normalize_vendor_origin(origin);
    if (!checked) return orv::fail("LLM 请求失败: builder error: " + checked.error());
    base = *checked;
  }
  if (!orv::http::valid_header_value(user_token)) {
    return orv::fail("LLM 请求失败: builder error: invalid header value (Authorization)");
  }

  orv::http::Request r;
  r.method = "POST";
  r.url = chat_completions_url(base);
  r.headers = {{"Authorization", "Bearer " + std::string(user_token)}, {"Content-Type", "application/json"}};
  r.body = build_complete_request(request);
  r.limits.connect_timeout = limits.connect_timeout;
  r.limits.head_timeout = limits.header_timeout;

  auto done = orv::http::perform(std::move(r));
  switch (done.stage) {
    case orv::http::Performed::Stage::done: break;
    case orv::http::Performed::Stage::before_head:
      if (done.failure.kind == orv::http::Failure::Kind::head_timeout) {
        // The text names the production limit, whatever a test scaled it to.
        return orv::fail(headers_timeout_text(CompleteLimits{}.header_timeout));
      }
      return orv::fail("LLM 请求失败: " + done.failure.text);
    case orv::http::Performed::Stage::cancelled: return orv::fail(std::string("LLM 请求失败: request error: cancelled"));
    case orv::http::Performed::Stage::in_body:
      // With an error status, a broken body still leads to the status error below; only under 2xx
      // does it become a response parsing error.
      if (done.response.head.status < 200 || done.response.head.status > 299) break;  // quoted below as read
      return orv::fail("解析 LLM 响应失败: " + done.failure.text);
  }

  const long status = done.response.head.status;
  if (status < 200 || status > 299) {
    // Only a fully received body is quoted; after a broken transfer the quoted text is empty.
    const std::string body =
        done.stage == orv::http::Performed::Stage::done ? orv::text::to_valid_utf8(done.response.body) : std::string();
    const std::string shown = orv::vendor::status_text(status);
    orv::log::error(kLogTarget, "[llm] complete_chat 上游返回 {} | resp={}", shown,
                    orv::text::cut_at_char_boundary(body, 500));
    return orv::fail("LLM 返回错误 " + shown + ": " + std::string(orv::text::cut_at_char_boundary(body, 300)));
  }

  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(done.response.body);
  } catch (const std::exception& e) {
    return orv::fail(std::string("解析 LLM 响应失败: ") + e.what());
  }
  const auto pointer = nlohmann::json::json_pointer("/choices/0/message/content");
  // The pointer lookup is false when choices is missing or empty, so at() is not reached. A null
  // content is refused too, while an empty string is a valid result.
  if (!parsed.contains(pointer) || !parsed.at(pointer).is_string()) return orv::fail(std::string("LLM 响应缺少 content"));
  return parsed.at(pointer).get<std::string>();
}

}  // namespace orv::llm
