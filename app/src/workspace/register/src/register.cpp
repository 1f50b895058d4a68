/*
 * Gathers the command groups of the workspace area into one call, so the host needs a single entry
 * point. Each group adds its own commands to the shared table.
 */
#include "workspace/register.hpp"

#include "workspace/diagnostics.hpp"
#include "workspace/doctor.hpp"
#include "workspace/feedback.hpp"
#include "workspace/machine.hpp"
#include "workspace/oauth.hpp"
#include "workspace/preview.hpp"
#include "workspace/snapshots.hpp"
#include "workspace/update_commands.hpp"
#include "workspace/watchdog.hpp"

namespace orv::workspace {

void register_workspace_commands(host::CommandTable& table, ObtainUpdater obtain_updater) {
  register_snapshot_commands(table);
  register_preview_commands(table);
  register_diagnostics_commands(table);
  register_machine_commands(table);
  register_watchdog_commands(table);
  register_oauth_commands(table);
  register_doctor_commands(table);
  register_feedback_commands(table);
  // Only the update commands need the updater source, so it is handed over to them here.
  register_update_commands(table, std::move(obtain_updater));
}

}  // namespace orv::workspace
