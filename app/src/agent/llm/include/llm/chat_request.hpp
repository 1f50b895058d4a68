#pragma once
// What a caller asks of the model, and the JSON body sent for it.

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "agent/turn_request.hpp"
#include "llm/chat_message.hpp"

namespace orv::llm {

// A tool offered to the model.
struct ToolDef {
  std::string type = "function";
  std::string name;
  std::string description;
  std::string parameters = "{}";  // JSON text of the arguments' JSON Schema
};

struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::string reasoning_effort;                       // sent also when empty
  std::optional<std::vector<ToolDef>> tools;
  std::optional<std::vector<orv::agent::ImageInput>> images;
  double temperature = std::numeric_limits<double>::quiet_NaN();  // not finite: null
  bool web_search = false;
};

// The compact JSON body (keys in ascending byte order). Logs the number of tool definitions sent.
std::string build_chat_request(const ChatRequest& request);

}  // namespace orv::llm
