#pragma once
// Adds the workspace, account and maintenance commands (snapshots, preview, diagnostics and log
// folder, machine identity, watchdog, sign-in, self-check, feedback) to the host's table.

#include "host/command.hpp"
#include "workspace/update_commands.hpp"

namespace orv::workspace {

// `obtain_updater`: the updater the update commands use.
void register_workspace_commands(host::CommandTable& table, ObtainUpdater obtain_updater = system_updater);

}  // namespace orv::workspace
