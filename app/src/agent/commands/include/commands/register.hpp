#pragma once
// Registers the agent session commands with the dispatcher. They take the agent state, the
// page's channel opener and, when registered, the SessionServices (otherwise those of the running
// program, program_services).

#include "host/command.hpp"

namespace orv::commands {

void register_session_commands(host::CommandTable& table);

}  // namespace orv::commands
