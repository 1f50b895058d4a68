#pragma once
// The page's commands over the agent records: message search and the resumable sessions.
// Both need the agent state (absent when the agent database could not be opened).

#include "host/command.hpp"

namespace orv::host {

void register_record_commands(CommandTable& table);

}  // namespace orv::host
