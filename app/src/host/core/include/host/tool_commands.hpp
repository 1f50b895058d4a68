#pragma once
// The page's commands of tool execution: the chat box's direct shell command.

#include "host/command.hpp"

namespace orv::host {

void register_tool_commands(CommandTable& table);

}  // namespace orv::host
