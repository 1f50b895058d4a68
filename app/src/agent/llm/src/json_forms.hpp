#pragma once
// JSON forms shared by the request body and the stored call list (private to agent_llm).

#include <nlohmann/json.hpp>
#include <vector>

#include "llm/chat_message.hpp"

namespace orv::llm::detail {

// [{"function":{"arguments","name"},"id","type"}, ...]
nlohmann::json tool_calls_json(const std::vector<ToolCall>& calls);

}  // namespace orv::llm::detail
