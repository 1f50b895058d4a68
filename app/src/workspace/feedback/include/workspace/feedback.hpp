#pragma once
// Feedback about the program, sent to the vendor service's "/desk/api/feedback/desktop" as one
// compact JSON body (keys in ascending order; contact and diagnostics only when given). No token
// or device identity is added.

#include "host/command.hpp"
#include "orv/result.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace orv::workspace {

struct FeedbackInput {
  std::string category;
  std::string content;
  std::optional<std::string> contact;
  std::optional<std::string> diagnostics;
};

std::string feedback_payload(const FeedbackInput& input);

// Posts the feedback; the service's JSON answer (any JSON value), or one of
// "提交反馈网络失败：{}", "服务器返回 {status}：{body}", "解析响应失败：{}", "创建 HTTP 客户端失败：{}".
Result<host::JsonValue> submit_feedback(const FeedbackInput& input, const Result<std::string>& vendor_origin,
                                        std::chrono::milliseconds time_limit = std::chrono::seconds(15));

// submit_feedback (Runs::task; the vendor origin in force).
void register_feedback_commands(host::CommandTable& table);

}  // namespace orv::workspace
