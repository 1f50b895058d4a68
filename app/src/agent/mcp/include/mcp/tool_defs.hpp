#pragma once
// The running tool servers' tools as definitions for the model.

#include "llm/chat_request.hpp"
#include "mcp/records.hpp"

#include <vector>

namespace orv::mcp {

// One definition per tool of every registered server, named "<server>_<tool>", with the tool's
// description and input schema unchanged. Never fails; reads each server's tool list without
// waiting for a call in progress on it.
std::vector<llm::ToolDef> collect_mcp_tools(McpManager& manager);

}  // namespace orv::mcp
