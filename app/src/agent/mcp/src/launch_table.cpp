/*
 * Turns the name of a built-in MCP server into the command line that starts it.
 * resolve_builtin_server compares the name with each known group, looks for the programs and
 * folders that group needs, and builds the argv from the paths it found. The files come from the
 * app's resource folder, from its data folder or, for node, also from PATH. A required piece that
 * is absent gives nullopt, so a caller gets either a complete command or none. Nothing is started
 * or cached here: each call looks at the disk again.
 */
#include "mcp/launch_table.hpp"

#include "engines/folders.hpp"
#include "orv/data_root.hpp"

#include "orv/log.hpp"
#include "orv/text.hpp"

#include <cstdlib>

namespace orv::mcp {

namespace {

// The error_code overload keeps a failed lookup, such as an unreadable folder, from throwing; it
// then counts as not there.
bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

std::string path_text(const std::filesystem::path& p) { return text::to_valid_utf8(p.native()); }

// Turns the empty path into nullopt, so that callers can't join a name onto it and end up with a
// relative path.
std::optional<std::filesystem::path> app_data(const agent::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (dir.empty()) return std::nullopt;
  return dir;
}

// The script runner: one shipped beside the program, else the machine's node.
std::optional<std::filesystem::path> find_node(const agent::AppHandle& app) {
  if (auto shipped = find_resource_file(app, "node")) return shipped;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  // Walks PATH entry by entry and takes the first hit. With "/a::/b" it tries /a/node, skips the
  // empty middle entry, then tries /b/node.
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (!dir.empty()) {
      auto candidate = std::filesystem::path(dir) / "node";
      if (path_exists(candidate)) return candidate;
    }
    // The last entry has no colon after it, so colon + 1 below would wrap to 0 and the loop would
    // never move on.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// node + "mcp-scripts/<bundle>", when all three are there.
std::optional<std::vector<std::string>> script_command(const agent::AppHandle& app, const std::string& bundle) {
  auto node = find_node(app);
  auto scripts = find_resource_file(app, "mcp-scripts");
  if (!node || !scripts) return std::nullopt;
  const auto script = *scripts / bundle;
  if (!path_exists(script)) return std::nullopt;
  return std::vector<std::string>{path_text(*node), path_text(script)};
}

}  // namespace

std::optional<std::filesystem::path> find_resource_file(const agent::AppHandle& app, std::string_view name) {
  return engines::find_resource_file(app.resource_dir(), name);
}

std::vector<std::string> argv_of_path(const std::filesystem::path& path) { return {path_text(path)}; }

std::optional<LaunchCommand> resolve_builtin_server(const agent::AppHandle& app, std::string_view name) {
  // Each command made here carries builtin = true through this one helper.
  auto builtin = [](std::vector<std::string> argv) { return LaunchCommand{std::move(argv), true}; };
  if (name == "pdf" || name == "psd" || name == "docs" || name == "video") {
    auto argv = script_command(app, std::string(name) + "-bundle.js");
    if (!argv) return std::nullopt;
    return builtin(std::move(*argv));
  }
  if (name == "reelkit-video") {
    auto argv = script_command(app, "reelkit-video-bundle.js");
    auto data = app_data(app);
    if (!argv || !data) return std::nullopt;
    const auto engine = *data / "reelkit-bin";
    // The engine folder alone is not enough: without the python program inside it the server is
    // reported as unavailable. The script gets the folder, not the program, as its last argument.
    if (!path_exists(engine / "python" / "python")) return std::nullopt;
    argv->push_back(path_text(engine));
    return builtin(std::move(*argv));
  }
  if (name == "sheetkit") {
    auto data = app_data(app);
    if (!data) return std::nullopt;
    const auto program = *data / "sheetkit-bin" / "sheetkit";
    if (!path_exists(program)) return std::nullopt;
    return builtin({path_text(program), "mcp"});
  }
  if (name == "cua-driver") {
    // The guard is the program that gets started; the driver's path and "mcp" are its arguments.
    // Both must be there, so the driver is not launched without the guard.
    auto guard = find_resource_file(app, "deskguard");
    auto driver = find_resource_file(app, "cua-driver");
    if (!guard || !driver) return std::nullopt;
    return builtin({path_text(*guard), path_text(*driver), "mcp"});
  }
  if (name == "calvane-cad") {
    auto server = find_resource_file(app, "calvane-cad-mcp");
    if (!server) return std::nullopt;
    auto argv = argv_of_path(*server);
    // The reader is optional: without it the server still starts, with an argv of one element.
    if (auto reader = find_resource_file(app, "drawscan")) argv.push_back(path_text(*reader));
    return builtin(std::move(argv));
  }
  if (name == "calvane-hot" || name == "calvane-excel") {
    auto server = find_resource_file(app, std::string(name) + "-mcp");
    if (!server) return std::nullopt;
    return builtin(argv_of_path(*server));
  }
  if (name == "calvane-rag") {
    // The same rule as the engine's status and its document commands: the downloaded engine in
    // <data root>/rag/bin first, then the shipped one.
    const engines::Places places{[] { return data_root::ensure_data_root(); },
                                 [&app]() -> std::optional<std::filesystem::path> {
                                   auto dir = app.app_data_dir();
                                   if (dir.empty()) return std::nullopt;
                                   return dir;
                                 },
                                 app.resource_dir()};
    auto engine = engines::rag_engine_exe(places);
    if (!engine) return std::nullopt;
    return builtin(argv_of_path(*engine));
  }
  if (name == "webhand") {
    auto program = find_resource_file(app, "webhand");
    if (!program) return std::nullopt;
    return builtin({path_text(*program), "mcp"});
  }
  // Only a name that no branch knows is logged. A known server with absent files returns nullopt
  // above without a warning.
  log::warn(kCommandsTarget, "[mcp] 未知的 MCP 名称: {}", name);
  return std::nullopt;
}

}  // namespace orv::mcp
