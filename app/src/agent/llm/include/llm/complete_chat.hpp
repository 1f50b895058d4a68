#pragma once
// One non-streaming chat completion: the whole reply's content text in one answer. No retry, no
// fallback model, no watchdogs; the same endpoint and body builder as the streaming client, with
// "stream" false and no "stream_options".

#include <chrono>
#include <string>
#include <string_view>

#include "llm/chat_request.hpp"
#include "orv/result.hpp"

namespace orv::llm {

struct CompleteLimits {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds header_timeout{120'000};  // from sending to the response headers
};

// The body of a non-streaming request.
std::string build_complete_request(const ChatRequest& request);

// POSTs to <origin>/desk/api/llm/v1/chat/completions (origin empty: QV_VENDOR_ORIGIN or the
// build's) with "Bearer <token>" and answers "/choices/0/message/content". Errors:
// "LLM 请求失败: …", "LLM 返回错误 {status}: {first 300 bytes}", "解析 LLM 响应失败: …",
// "LLM 响应缺少 content".
orv::Result<std::string> complete_chat(const ChatRequest& request, std::string_view user_token,
                                       std::string_view origin = {}, const CompleteLimits& limits = {});

}  // namespace orv::llm
