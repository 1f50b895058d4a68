#pragma once
// The messages of a conversation with the model, and their tool calls.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::llm {

enum class ChatRole { system, user, assistant, tool };

// "system", "user", "assistant" or "tool".
std::string_view role_text(ChatRole role) noexcept;
// The role of a text form; nothing for any other text.
std::optional<ChatRole> parse_role(std::string_view text) noexcept;

struct ToolFunction {
  std::string name;
  std::string arguments;  // JSON text of the arguments, as the model wrote it; never rewritten
  bool operator==(const ToolFunction&) const = default;
};

struct ToolCall {
  std::string id;
  std::string type = "function";
  ToolFunction function;
  bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
  ChatRole role = ChatRole::user;
  std::optional<std::string> content;
  std::optional<std::string> reasoning;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;

  static ChatMessage system(std::string text);
  static ChatMessage user(std::string text);
  static ChatMessage assistant(std::string text);
  static ChatMessage tool_result(std::string call_id, std::string text);
};

// One tool call as the runtime runs it: the model's call flattened.
struct ToolCallRequest {
  std::string id;
  std::string name;
  std::string arguments;
};

// The stored form of a call list: a compact JSON array of {"function":{"arguments","name"},"id","type"}.
std::string tool_calls_to_json(const std::vector<ToolCall>& calls);

// Reads a stored call list back. Each call is an object {"id","type","function"} in any order or an
// array [id, type, function]; a function is {"name","arguments"} or [name, arguments]; the four
// leaves are strings; other keys are skipped. Anything else (a missing or repeated key, a wrong
// type or length, trailing text) makes the whole text unreadable: nothing is returned.
std::optional<std::vector<ToolCall>> parse_stored_tool_calls(std::string_view text);

// The user's own words, newest first, at most `limit`: line feeds become spaces, the text is
// trimmed of Unicode white space and cut to 500 characters plus "…" when longer.
std::vector<std::string> recent_user_texts(const std::vector<const ChatMessage*>& messages, std::size_t limit);

}  // namespace orv::llm
