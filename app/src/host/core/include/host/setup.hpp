#pragma once
// The set-up step: runs once on the window thread before the event loop serves anything else.
// Logging, the global shortcut, the main window, the agent database and agent state, the
// start-up checks and the tray, in that order. The toolkit's part is behind SetupShell.

#include "host/app_config.hpp"
#include "host/host_paths.hpp"
#include "host/shell_control.hpp"
#include "host/state_registry.hpp"
#include "orv/result.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace orv::host {

// A start-up failure that ends the program with a crash report (exit status 101).
class FatalStartup : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view e2e_init_script = "window.__QV_E2E__=true;";
inline constexpr std::string_view connection_settings =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=3000;";

// The agent database as the set-up step opened it.
struct AgentDatabase {
  struct Close {
    void operator()(sqlite3* db) const noexcept;
  };
  std::unique_ptr<sqlite3, Close> connection;
  std::filesystem::path db_path;
  std::filesystem::path transcripts_dir;
};

// The schema script and column migrations of the agent database, run on the open connection;
// the error text of the failing step.
using SchemaStep = std::function<Result<>(sqlite3*)>;

// Opens "<folder>/agent.db" (creating it), runs the connection settings, the schema step and
// creates "<folder>/transcripts". Errors: "打开 agent.db 失败: {}", "设置 WAL 失败: {}",
// the schema step's text, "创建 transcripts 目录失败: {}".
Result<AgentDatabase> open_agent_database(const std::filesystem::path& folder, const SchemaStep& schema);

// Builds the agent runtime's shared state from the open database and registers it (and starts
// the retention thread). Supplied by the agent runtime.
using AgentStarter = std::function<Result<>(AgentDatabase, StateRegistry&)>;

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
  SchemaStep schema;
  AgentStarter start_agent;
};

// Whether an argument equals "--headless" exactly.
bool has_headless_flag(const std::vector<std::string>& args);

// The set-up step. Errors are fatal to start-up; FatalStartup for a missing "main" entry.
Result<> setup_app(SetupShell& shell, const SetupInputs& in);

// The environment of this process.
std::optional<std::string> process_env(std::string_view name);

}  // namespace orv::host
