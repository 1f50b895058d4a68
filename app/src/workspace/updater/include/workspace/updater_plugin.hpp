#pragma once
// The shell's updater plugin over the application updater, in the plugin's own shapes:
//   plugin:updater|check → null, or {rid, currentVersion, version, date, body, rawJson}: the
//     offer is kept under rid for the install;
//   plugin:updater|download_and_install {rid, onEvent: channel} → null, with the events
//     {"event":"Started","data":{"contentLength"}}, {"event":"Progress","data":{"chunkLength"}}
//     per piece and {"event":"Finished"} on the channel; the program restarts into the new
//     version once the answer is on its way;
//   plugin:updater|download, plugin:updater|install → an error: this updater verifies and
//     installs in the same step as the download (a package never waits unverified).

#include "host/command.hpp"
#include "workspace/update_commands.hpp"

namespace orv::workspace {

void register_updater_plugin(host::CommandTable& table, ObtainUpdater obtain = system_updater,
                             std::shared_ptr<Restarter> restarter = exec_restarter());

}  // namespace orv::workspace
