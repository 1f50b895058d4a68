#pragma once
// Adds the workspace, account and maintenance commands (snapshots, preview, diagnostics and log
// folder, machine identity, watchdog, sign-in, self-check, feedback) to the host's table.

#include "host/command.hpp"

namespace orv::workspace {

void register_workspace_commands(host::CommandTable& table);

}  // namespace orv::workspace
