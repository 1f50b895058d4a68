#pragma once
// The set-up step: runs once on the window thread before the event loop serves anything else.
// Logging, the global shortcut, the main window, the agent database and agent state, the
// start-up checks and the tray, in that order. The toolkit's part is behind SetupShell.

#include "host/app_config.hpp"
#include "host/host_paths.hpp"
#include "host/shell_control.hpp"
#include "host/state_registry.hpp"
#include "orv/result.hpp"
#include "records/event_store.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orv::host {

// A start-up failure that ends the program with a crash report (exit status 101).
class FatalStartup : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view e2e_init_script = "window.__QV_E2E__=true;";
// Builds the agent runtime's shared state around the opened store, registers it and starts the
// retention thread.
using AgentStarter = std::function<Result<>(std::shared_ptr<records::EventStore>, StateRegistry&)>;

// The starter the program uses: AgentState with the store and an application handle over
// `paths`, then one detached retention thread.
AgentStarter agent_runtime_starter(std::shared_ptr<const HostPaths> paths);

// What the set-up step asks of the window toolkit.
class SetupShell {
 public:
  virtual ~SetupShell() = default;
  // The log file "calvane.log" in `folder`, standard output and the page's "log://log" event.
  virtual void install_logging(const std::filesystem::path& folder) = 0;
  virtual Result<> register_global_shortcut() = 0;
  // Builds the main window from its entry; in test mode with the remote inspector port and the
  // test-mode initialisation script.
  virtual Result<> build_main_window(const WindowEntry& entry, const std::optional<std::string>& e2e_port) = 0;
  virtual Result<> build_tray(const TrayMenu& menu) = 0;
  virtual ShellControl& control() = 0;
};

struct SetupInputs {
  const AppConfig* config = nullptr;
  const HostPaths* paths = nullptr;
  StateRegistry* states = nullptr;
  std::vector<std::string> args;
  std::function<std::optional<std::string>(std::string_view)> env;
  AgentStarter start_agent;
};

// Whether an argument equals "--headless" exactly.
bool has_headless_flag(const std::vector<std::string>& args);

// The set-up step. Errors are fatal to start-up; FatalStartup for a missing "main" entry.
Result<> setup_app(SetupShell& shell, const SetupInputs& in);

// The environment of this process.
std::optional<std::string> process_env(std::string_view name);

}  // namespace orv::host
