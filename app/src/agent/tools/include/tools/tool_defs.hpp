#pragma once
// The tool definitions offered to the model: the eight built-ins and `task`. Every call builds a
// fresh list; parameters are JSON Schema texts with object keys in ascending byte order.

#include <string>
#include <string_view>
#include <vector>

#include "llm/chat_request.hpp"

namespace orv::tools {

using llm::ToolDef;

// A definition of type "function"; `parameters` is the schema's JSON text.
ToolDef new_tool_definition(std::string_view name, std::string_view description, std::string parameters);

// read, write, edit, bash, webfetch, image_gen, ocr, enable_capability, in that order.
std::vector<ToolDef> builtin_tool_defs();

// The delegation tool `task`.
ToolDef task_tool_def();

}  // namespace orv::tools
