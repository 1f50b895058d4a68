#pragma once
// The model endpoint on the vendor service (the origin itself comes from orv_vendor).

#include <string>
#include <string_view>

namespace orv::llm {

inline constexpr std::string_view kChatBasePath = "/desk/api/llm/v1";

// origin + "/desk/api/llm/v1/chat/completions"
std::string chat_completions_url(std::string_view origin);

}  // namespace orv::llm
