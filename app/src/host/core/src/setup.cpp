#include "host/setup.hpp"

#include "host/window_rules.hpp"
#include "orv/log.hpp"

#include <sqlite3.h>

#include <cstdlib>

namespace orv::host {

namespace {
constexpr std::string_view log_target = "app_lib";
}

void AgentDatabase::Close::operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }

Result<AgentDatabase> open_agent_database(const std::filesystem::path& folder, const SchemaStep& schema) {
  AgentDatabase out;
  out.db_path = folder / "agent.db";
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(out.db_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  out.connection.reset(raw);
  if (rc != SQLITE_OK) {
    const std::string why = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return fail(fmt::format("打开 agent.db 失败: {}", why));
  }
  char* err = nullptr;
  if (sqlite3_exec(raw, std::string(connection_settings).c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err ? err : sqlite3_errmsg(raw);
    sqlite3_free(err);
    return fail(fmt::format("设置 WAL 失败: {}", why));
  }
  if (schema) {
    if (auto ok = schema(raw); !ok) return fail(ok.error());
  }
  const auto parent = out.db_path.has_parent_path() ? out.db_path.parent_path() : std::filesystem::path(".");
  out.transcripts_dir = parent / "transcripts";
  std::error_code ec;
  std::filesystem::create_directories(out.transcripts_dir, ec);
  if (ec) return fail(fmt::format("创建 transcripts 目录失败: {}", ec.message()));
  return out;
}

bool has_headless_flag(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--headless") return true;
  }
  return false;
}

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<> setup_app(SetupShell& shell, const SetupInputs& in) {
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
  std::error_code ec;
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (ec) orv::log::error(log_target, "[agent] 创建数据目录失败 {}: {}", folder.string(), ec.message());
  auto db = open_agent_database(folder, in.schema);
  if (!db) {
    orv::log::error(log_target, "[agent] EventStore 初始化失败: {}（agent 引擎不可用，请检查数据目录权限/磁盘空间）",
                    db.error());
  } else {
    const auto db_path = db->db_path;
    if (in.start_agent) {
      if (auto started = in.start_agent(std::move(*db), *in.states); !started) {
        orv::log::error(log_target, "[agent] EventStore 初始化失败: {}（agent 引擎不可用，请检查数据目录权限/磁盘空间）",
                        started.error());
      } else {
        orv::log::info(log_target, "[agent] EventStore 已初始化: {}", db_path.string());
      }
    } else {
      orv::log::info(log_target, "[agent] EventStore 已初始化: {}", db_path.string());
    }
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
