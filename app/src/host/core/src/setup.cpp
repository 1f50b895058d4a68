/*
 * Runs the start-up steps in a fixed order: logging comes first so that later steps can report,
 * and the window is built before the step that may hide it. A failed window or tray ends the
 * set-up with an error and a missing window entry throws, while shortcut and database failures are
 * only logged. The agent starter is a separate callable that setup_app runs only with an open
 * event store, so no agent state is registered here without one.
 */
#include "host/setup.hpp"

#include "host/window_rules.hpp"
#include "orv/log.hpp"

#include "agent/agent_state.hpp"
#include "mcp/records.hpp"
#include "host/autostart.hpp"
#include "orv/crash.hpp"
#include "records/agent_db.hpp"
#include "records/retention.hpp"

#include <cstdlib>

namespace orv::host {

namespace {
constexpr std::string_view log_target = "app_lib";
}

namespace {

// What the agent runtime asks of the running application.
class HostAppHandle final : public agent::AppHandle {
 public:
  explicit HostAppHandle(std::shared_ptr<const HostPaths> paths) : paths_(std::move(paths)) {}
  std::filesystem::path resource_dir() const override { return current_executable().parent_path(); }
  // A data folder that cannot be determined comes out as an empty path, so the agent runtime sees
  // no error, only emptiness.
  std::filesystem::path app_data_dir() const override { return paths_->app_data_dir().value_or(std::filesystem::path()); }

 private:
  std::shared_ptr<const HostPaths> paths_;
};

}  // namespace

AgentStarter agent_runtime_starter(std::shared_ptr<const HostPaths> paths) {
  return [paths](std::shared_ptr<records::EventStore> store, StateRegistry& states) -> Result<> {
    auto state = std::make_shared<agent::AgentState>(store, std::make_shared<HostAppHandle>(paths));
    state->mcp_manager = std::make_shared<mcp::McpManager>();
    states.manage<agent::AgentState>(state);
    if (auto registered = states.get<agent::AgentState>()) {
      // The lambda holds its own copy of the store handle because the detached thread is never
      // joined and may outlive this call.
      crash::start_thread([store = registered->event_store] { records::retention_thread_main(store); }).detach();
    }
    return {};
  };
}

// Compares whole arguments, so `--headless` matches and `--headless=1` does not.
bool has_headless_flag(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--headless") return true;
  }
  return false;
}

std::optional<std::string> process_env(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary. A
  // variable set to empty text gives an empty string, not nullopt.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<> setup_app(SetupShell& shell, const SetupInputs& in) {
  // Without an environment reader in the inputs, each variable looked up below counts as unset.
  const auto env = [&](std::string_view name) { return in.env ? in.env(name) : std::nullopt; };

  // 1. Logging.
  shell.install_logging(data_folder_or_fallback(*in.paths));

  // 2. Global shortcut.
  if (auto ok = shell.register_global_shortcut(); !ok) {
    orv::log::warn(log_target, "[hotkey] 全局快捷键注册失败（可能被占用）: {}", ok.error());
  }

  // 3. Main window.
  const WindowEntry* entry = find_window_entry(*in.config, main_window_label);
  if (!entry) throw FatalStartup("app_config 缺少 label=main 的窗口配置");
  const auto e2e_port = env("QV_E2E_CDP_PORT");
  if (e2e_port) {
    orv::log::warn(log_target, "[setup] QV_E2E_CDP_PORT={}：main 窗口已附加 CDP 调试参数 + e2e 打标（仅 e2e 使用）",
                   *e2e_port);
  }
  if (auto ok = shell.build_main_window(*entry, e2e_port); !ok) return fail(ok.error());

  // 4. Agent database and agent state.
  const auto folder = data_folder_or_fallback(*in.paths);
  // Stays clear when the folder is empty: no directory is made, nothing is logged, and the
  // database path is then plain `agent.db`, relative to the working directory.
  std::error_code ec;
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (ec) orv::log::error(log_target, "[agent] 创建数据目录失败 {}: {}", folder.string(), ec.message());
  auto store = records::open_event_store(folder / "agent.db");
  if (!store) {
    orv::log::error(log_target, "[agent] EventStore 初始化失败: {}（agent 引擎不可用，请检查数据目录权限/磁盘空间）",
                    store.error());
  } else {
    // The starter's result is dropped, so an agent that fails to start does not stop the set-up.
    if (in.start_agent) (void)in.start_agent(*store, *in.states);
    orv::log::info(log_target, "[agent] EventStore 已初始化: {}", (folder / "agent.db").string());
  }

  // 5. A debugging port meant for another web view.
  if (auto extra = env("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
      extra && extra->find("--remote-debugging-port") != std::string::npos) {
    orv::log::warn(log_target,
                   "[setup] 检测到 WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS（{}）：runtime ≥150 会忽略它，CDP 不会生效。e2e "
                   "请改用 QV_E2E_CDP_PORT 环境变量。",
                   *extra);
  }

  // 6. Hidden start.
  if (has_headless_flag(in.args) && shell.control().has_main_window()) (void)shell.control().hide_main_window();

  // 7. Tray.
  if (auto ok = shell.build_tray(tray_menu(false)); !ok) return fail(ok.error());
  return {};
}

}  // namespace orv::host
