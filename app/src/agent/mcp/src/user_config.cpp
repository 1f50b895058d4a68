/*
 * Loads, checks and saves the user's own MCP server list, a JSON object keyed by server name in
 * the agent's config folder. Loading treats a missing or unusable file as an empty list, while
 * saving reports each failure and replaces the file only once the new text is completely written.
 * Reserved names are filtered when the list is handed out as JSON, not when it is loaded or saved.
 */
#include "mcp/user_config.hpp"

#include "agent/config_dir.hpp"
#include "orv/data_root.hpp"
#include "orv/json.hpp"
#include "orv/log.hpp"
#include "orv/safe_file.hpp"
#include "orv/text.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>

namespace orv::mcp {

namespace {

constexpr std::string_view kAppTarget = "app_lib";

constexpr std::array<std::string_view, 11> kReservedNames = {
    "email",        "cua-driver",   "calvane-rag",  "calvane-hot",   "calvane-pdf", "calvane-psd",
    "calvane-cad",  "calvane-docs", "calvane-excel", "calvane-video", "webhand"};

std::string system_error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace

// The returned source looks the folder up anew on each call and shares ownership of the app. A
// null app or an empty data folder offers no second candidate.
ConfigDirSource agent_config_dir_of(std::shared_ptr<const agent::AppHandle> app) {
  return [app = std::move(app)]() -> Result<std::filesystem::path> {
    return agent::agent_config_dir([] { return data_root::ensure_data_root(); },
                                   [&]() -> std::optional<std::filesystem::path> {
                                     if (!app) return std::nullopt;
                                     auto dir = app->app_data_dir();
                                     if (dir.empty()) return std::nullopt;
                                     return dir;
                                   });
  };
}

// Each failure gives an empty map, so callers cannot tell a missing file from a broken one; only a
// parse error is logged.
std::map<std::string, nlohmann::json> load_user_mcp_servers(const ConfigDirSource& dir) {
  std::map<std::string, nlohmann::json> servers;
  auto folder = dir();
  if (!folder) return servers;
  auto text = safe_file::read_whole(*folder / kUserServersFile);
  if (!text || !text::is_valid_utf8(*text)) return servers;
  auto parsed = json::parse(*text);
  if (!parsed) {
    log::warn(kAppTarget, "[mcp] mcp-servers.json 解析失败，忽略用户 MCP: {}", parsed.error());
    return servers;
  }
  if (!parsed->is_object()) return servers;
  for (auto& [name, value] : parsed->items()) servers.emplace(name, value);
  return servers;
}

// Takes the object's members without the outer braces: "a":{} is stored wrapped in braces, and
// blank text becomes {}.
Result<> save_user_mcp_servers(const ConfigDirSource& dir, std::string_view members_text) {
  auto folder = dir();
  if (!folder) return fail(folder.error());
  const std::string_view trimmed = text::trim_unicode_space(members_text);
  const std::string content = trimmed.empty() ? std::string("{}") : fmt::format("{{\n      {}\n}}", trimmed);
  // Whatever is written must load again: text that is no JSON object (for instance one that
  // brings its own braces) would silently empty the user's server list.
  auto parsed = json::parse(content);
  if (!parsed) return fail(fmt::format("MCP 配置不是有效的 JSON 对象：{}", parsed.error()));
  if (!parsed->is_object()) return fail("MCP 配置不是有效的 JSON 对象");

  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) return fail(fmt::format("创建配置目录失败：{}", system_error_text(ec)));

  // Process id and counter together keep the temporary names of concurrent saves apart. The file
  // lies in the target's folder because a rename cannot cross file systems.
  static std::atomic<unsigned> counter{0};
  const auto target = *folder / kUserServersFile;
  const auto temp = *folder / fmt::format(".{}.{}-{}.tmp", kUserServersFile, ::getpid(), counter.fetch_add(1));
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (out) out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // Closed before the test, so that an error in writing out the last buffered bytes is noticed
    // too.
    out.close();
    if (!out) {
      const std::string why = std::strerror(errno);
      std::filesystem::remove(temp, ec);
      return fail(fmt::format("写入 MCP 配置失败：{}", why));
    }
  }
  std::filesystem::rename(temp, target, ec);
  if (ec) {
    // Copied first, because remove() overwrites ec.
    const std::string why = system_error_text(ec);
    std::filesystem::remove(temp, ec);
    return fail(fmt::format("写入 MCP 配置失败：{}", why));
  }
  log::info(kAppTarget, "[mcp] 用户 MCP 配置已落盘 {} ({} 字节)", target.string(), content.size());
  return {};
}

void strip_builtin_server_names(std::map<std::string, nlohmann::json>& servers) {
  for (auto name : kReservedNames) servers.erase(std::string(name));
}

// Works on a loaded copy, so reserved entries stay in the file and are missing only from this
// text.
std::string user_mcp_servers_json(const ConfigDirSource& dir) {
  auto servers = load_user_mcp_servers(dir);
  strip_builtin_server_names(servers);
  nlohmann::json out = nlohmann::json::object();
  for (auto& [name, value] : servers) out[name] = std::move(value);
  return json::to_text(out);
}

}  // namespace orv::mcp
