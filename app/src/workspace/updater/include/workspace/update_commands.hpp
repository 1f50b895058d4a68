#pragma once
// check_for_update and install_update: the page's two commands over the updater, with
// "update-progress" events while a package downloads, and the restart into the new version once
// the page has its answer.

#include "host/command.hpp"
#include "workspace/updater.hpp"

#include <filesystem>
#include <functional>
#include <memory>

namespace orv::workspace {

inline constexpr std::string_view event_update_progress = "update-progress";

// Starts the installed program in place of this one.
class Restarter {
 public:
  virtual ~Restarter() = default;
  // Called once the answer is on its way; does not return on success in the real program.
  virtual void restart(const std::filesystem::path& program) = 0;
};

// Replaces this process with `program`, given this process's own arguments, shortly after the
// call (so the answer reaches the page first); every descriptor is closed on exec, so the new
// program finds the single-instance socket free.
std::shared_ptr<Restarter> exec_restarter();

using ObtainUpdater = std::function<Result<Updater>()>;

// Events go to the host's EventSink (shared state).
void register_update_commands(host::CommandTable& table, ObtainUpdater obtain = system_updater,
                              std::shared_ptr<Restarter> restarter = exec_restarter());

}  // namespace orv::workspace
