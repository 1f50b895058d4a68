#pragma once
// Tool calls that a model wrote into its reply text in tag notation:
//   <function=NAME> <parameter=KEY>VALUE</parameter> ...

#include <optional>
#include <string_view>

#include "llm/chat_message.hpp"

namespace orv::llm {

// The call in one block's inner text (between "<tool_call>" and "</tool_call>", or to the end of
// the reply). Its id is "text-tc-" and a new UUID; its arguments are a JSON object of strings.
// Nothing when the block has no usable function header.
std::optional<ToolCallRequest> parse_text_tool_calls(std::string_view block);

}  // namespace orv::llm
