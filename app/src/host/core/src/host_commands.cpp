/*
 * Answers the page's host commands: logging, login start, keep-awake, tray and quit, agent
 * markdown files and skill folders. register_host_commands ties each name to a handler and to
 * where it runs. A handler takes its arguments and the shared "app" objects from the context, and
 * ORV_TRY ends it early with the error when one is missing. The on/off flags live in AppFlags,
 * shared between handlers and changed by exchange; skill work is mostly passed on to the workspace
 * functions.
 */
#include "host/host_commands.hpp"

#include "agent/config_dir.hpp"
#include "engines/download_flags.hpp"
#include "host/autostart.hpp"
#include "host/host_paths.hpp"
#include "host/host_state.hpp"
#include "host/shell_control.hpp"
#include "host/window_rules.hpp"
#include "orv/data_root.hpp"
#include "orv/log.hpp"
#include "orv/text.hpp"
#include "orv/text_class.hpp"
#include "workspace/skill_install.hpp"
#include "workspace/skills.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace orv::host {

namespace {

constexpr std::string_view log_target = "app_lib";

// Only builds the path; write_agent_md creates the folder. The lookup can go through
// ensure_data_root, which is why both callers are registered as blocking.
Result<std::filesystem::path> agent_folder(const HostPaths& paths) {
  auto dir = agent::agent_config_dir([&] { return paths.ensure_data_root(); }, [&] { return paths.app_data_dir(); });
  if (!dir) return fail(dir.error());
  return *dir / "agent";
}

// The level is matched without regard to ASCII case, and a missing or unknown one logs as info:
// "WARN" warns, "debug" becomes info. The page's text is passed as an argument, so braces in it
// are not read as format fields.
Reply js_perf_log(CommandContext& ctx) {
  ORV_TRY(content, ctx.args().text("content"));
  ORV_TRY(level, ctx.args().opt_text("level"));
  std::string lowered = level->value_or("info");
  for (auto& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lowered == "error") {
    orv::log::error(log_target, "[js] {}", *content);
  } else if (lowered == "warn") {
    orv::log::warn(log_target, "[js] {}", *content);
  } else {
    orv::log::info(log_target, "[js] {}", *content);
  }
  return nullptr;
}

Reply open_workdir(CommandContext& ctx) {
  ORV_TRY(paths, ctx.state<HostPaths>("app"));
  ORV_TRY(opener, ctx.state<FolderOpener>("app"));
  ORV_TRY(dir, (*paths)->default_work_dir());
  ORV_TRY(opened, (*opener)->open(std::filesystem::path(*dir)));
  return nullptr;
}

Reply get_default_workdir(CommandContext& ctx) {
  ORV_TRY(paths, ctx.state<HostPaths>("app"));
  ORV_TRY(dir, (*paths)->default_work_dir());
  return *dir;
}

Reply set_autostart(CommandContext& ctx) {
  ORV_TRY(enabled, ctx.args().flag("enabled"));
  ORV_TRY(autostart, ctx.state<Autostart>("app"));
  // Unlike a silent failure, a disable that did not happen is reported: the page would
  // otherwise show login start as off while the entry is still there.
  ORV_TRY(done, *enabled ? (*autostart)->enable() : (*autostart)->disable());
  // Reached only after the change succeeded, so the page gets back a state that was really
  // applied.
  return *enabled;
}

Reply set_keep_awake_enabled(CommandContext& ctx) {
  ORV_TRY(enabled, ctx.args().flag("enabled"));
  ORV_TRY(flags, ctx.state<AppFlags>("app"));
  ORV_TRY(keep_awake, ctx.state<KeepAwake>("app"));
  // exchange returns the old value in the same step, so of two calls that set the same value only
  // one logs a change. The keep-awake call below runs either way.
  const bool previous = (*flags)->keep_awake_enabled.exchange(*enabled);
  if (previous != *enabled) orv::log::info(log_target, "[RemoteBridge] keep_awake={}", *enabled);
  (*keep_awake)->set(*enabled);
  return *enabled;
}

Reply write_agent_md(CommandContext& ctx) {
  ORV_TRY(name, ctx.args().text("name"));
  ORV_TRY(description, ctx.args().text("description"));
  ORV_TRY(prompt, ctx.args().text("prompt"));
  ORV_TRY(paths, ctx.state<HostPaths>("app"));
  ORV_TRY(folder, agent_folder(**paths));
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return fail(fmt::format("创建 agent 目录失败：{}", ec.message()));
  const auto file = *folder / agent_md_file_name(*name);
  {
    // Scoped so the file is closed before its path is returned. The flush comes before the check
    // because buffered output could otherwise fail unnoticed at close.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << agent_md_content(*description, *prompt);
    out.flush();
    if (!out) return fail(fmt::format("写入 agent md 失败：{}", std::strerror(errno)));
  }
  return file.string();
}

// Removes the folder itself, not just its files; write_agent_md creates it again when needed. A
// folder that is not there counts as cleared.
Reply clear_agent_mds(CommandContext& ctx) {
  ORV_TRY(paths, ctx.state<HostPaths>("app"));
  ORV_TRY(folder, agent_folder(**paths));
  std::error_code ec;
  if (std::filesystem::exists(*folder, ec)) {
    std::filesystem::remove_all(*folder, ec);
    if (ec) return fail(fmt::format("清空 agent 目录失败：{}", ec.message()));
  }
  return nullptr;
}

Reply delete_skill_dir(CommandContext& ctx) {
  ORV_TRY(work_dir, ctx.args().text("workDir"));
  ORV_TRY(slug, ctx.args().text("slug"));
  ORV_TRY(name, workspace::validate_slug(*slug));
  ORV_TRY(skills, workspace::skills_dir(*work_dir, workspace::WorkDirCheck::strict));
  const auto target = *skills / *name;
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link is still found, and remove_all
  // deletes a link without touching its target. A missing folder is a success.
  if (std::filesystem::symlink_status(target, ec).type() != std::filesystem::file_type::not_found && !ec) {
    std::filesystem::remove_all(target, ec);
    if (ec) return fail(fmt::format("删除技能目录失败 {}：{}", target.string(), ec.message()));
  }
  return nullptr;
}

Reply write_skill_md(CommandContext& ctx) {
  ORV_TRY(work_dir, ctx.args().text("workDir"));
  ORV_TRY(slug, ctx.args().text("slug"));
  ORV_TRY(content, ctx.args().text("content"));
  ORV_TRY(file, workspace::write_skill_md(*work_dir, *slug, *content));
  return data_root::path_text(*file);
}

Reply list_skills(CommandContext& ctx) {
  ORV_TRY(work_dir, ctx.args().text("workDir"));
  ORV_TRY(skills, workspace::list_skills(*work_dir));
  JsonValue out = JsonValue::array();
  for (auto& skill : *skills) {
    JsonValue item;
    item["name"] = std::move(skill.name);
    item["raw_content"] = std::move(skill.raw_content);
    // The key is present in each item, as null when there is no time to give.
    item["modified_at"] = skill.modified_at ? JsonValue(*skill.modified_at) : JsonValue(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

Reply install_skill_zip(CommandContext& ctx) {
  ORV_TRY(work_dir, ctx.args().text("workDir"));
  ORV_TRY(slug, ctx.args().text("slug"));
  // Lives in the handler's own scope because the view in bytes may point into it until the install
  // has finished.
  std::vector<std::uint8_t> decoded;
  ORV_TRY(bytes, ctx.args().byte_view("zipBytes", decoded));
  ORV_TRY(expected, ctx.args().opt_text("expectedSha256"));
  ORV_TRY(folder, workspace::install_skill_zip(*work_dir, *slug, *bytes, *expected));
  return data_root::path_text(*folder);
}

Reply sheetkit_cancel_download(CommandContext&) {
  engines::request_cancel(engines::Engine::sheetkit);
  return JsonValue{{"ok", true}};
}

Reply minimize_to_tray(CommandContext& ctx) {
  ORV_TRY(shell, ctx.state<ShellControl>("app"));
  if ((*shell)->has_main_window()) (void)(*shell)->hide_main_window();
  return nullptr;
}

Reply quit_application(CommandContext& ctx) {
  ORV_TRY(shell, ctx.state<ShellControl>("app"));
  (*shell)->quit(0);
  return nullptr;
}

Reply set_remote_online(CommandContext& ctx) {
  ORV_TRY(online, ctx.args().flag("online"));
  ORV_TRY(flags, ctx.state<AppFlags>("app"));
  ORV_TRY(shell, ctx.state<ShellControl>("app"));
  // An unchanged flag returns early, so the tray menu is rebuilt only on a real change. The menu
  // reads the flag again, which picks up a change made by another call in between.
  const bool previous = (*flags)->remote_online.exchange(*online);
  if (previous == *online) return nullptr;
  orv::log::info(log_target, "[RemoteBridge] online={}", *online);
  (void)(*shell)->set_tray_menu(tray_menu((*flags)->remote_online.load()));
  return nullptr;
}

Reply get_remote_online(CommandContext& ctx) {
  ORV_TRY(flags, ctx.state<AppFlags>("app"));
  return (*flags)->remote_online.load();
}

Reply get_autostart(CommandContext& ctx) {
  ORV_TRY(autostart, ctx.state<Autostart>("app"));
  // A state that cannot be read is shown as off rather than as an error.
  return (*autostart)->is_enabled().value_or(false);
}

}  // namespace

// Each character that is not alphanumeric, "_" or "-" becomes one underscore, so no path separator
// or dot from the name survives: "my agent/1" gives "my_agent_1.md". Names that differ only in
// replaced characters share a file, and an empty name gives ".md".
std::string agent_md_file_name(std::string_view name) {
  std::string out;
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  const auto len = static_cast<int32_t>(name.size());
  int32_t i = 0;
  while (i < len) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT is a macro that moves i past the sequence it reads and sets c below zero for
    // malformed bytes, so start to i spans exactly the bytes to copy.
    U8_NEXT(s, i, len, c);
    if (c >= 0 && (c == '_' || c == '-' || orv::text::is_alphanumeric(static_cast<char32_t>(c)))) {
      out.append(name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else {
      out += '_';
    }
  }
  return out + ".md";
}

// The description has to stay on one line of the header, where a line break would start a new
// header line, so each one becomes a space. The prompt follows the closing dashes unchanged.
std::string agent_md_content(std::string_view description, std::string_view prompt) {
  std::string one_line(description);
  for (auto& c : one_line) {
    if (c == '\n') c = ' ';
  }
  return fmt::format("---\nmode: subagent\ndescription: {}\n---\n\n{}", one_line, prompt);
}

// The names are what callers look up, so a renamed entry loses its callers. Handlers for agent and
// skill folders are Runs::blocking, off the window thread.
void register_host_commands(CommandTable& table) {
  table.add({"js_perf_log", Runs::now, js_perf_log});
  table.add({"open_workdir", Runs::now, open_workdir});
  table.add({"get_default_workdir", Runs::now, get_default_workdir});
  table.add({"set_autostart", Runs::now, set_autostart});
  table.add({"set_keep_awake_enabled", Runs::now, set_keep_awake_enabled});
  // Its data-root check may run the one-time migration of the legacy folder: never on the window thread.
  table.add({"write_agent_md", Runs::blocking, write_agent_md});
  table.add({"clear_agent_mds", Runs::blocking, clear_agent_mds});
  table.add({"delete_skill_dir", Runs::blocking, delete_skill_dir});
  // Skill folders grow with the user's data: listed and written off the window thread.
  table.add({"list_skills", Runs::blocking, list_skills});
  table.add({"write_skill_md", Runs::blocking, write_skill_md});
  table.add({"install_skill_zip", Runs::blocking, install_skill_zip});
  table.add({"sheetkit_cancel_download", Runs::now, sheetkit_cancel_download});
  table.add({"minimize_to_tray", Runs::now, minimize_to_tray});
  table.add({"quit_application", Runs::now, quit_application});
  table.add({"set_remote_online", Runs::now, set_remote_online});
  table.add({"get_remote_online", Runs::now, get_remote_online});
  table.add({"get_autostart", Runs::now, get_autostart});
}

}  // namespace orv::host
