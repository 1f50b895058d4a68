#pragma once
// The page's commands over the user's tool-server file: get_mcp_servers, set_mcp_servers.

#include "host/command.hpp"

namespace orv::host {

void register_mcp_commands(CommandTable& table);

}  // namespace orv::host
