#pragma once
// The launch commands of the twelve built-in tool servers, put together from the files that ship
// beside the program (its folder, or its "resources" child) and from the engines downloaded into
// the per-user application-data folder. Program names carry no ".exe" here.

#include "agent/agent_state.hpp"
#include "mcp/records.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::mcp {

// <resource folder>/resources/<name> when it exists, else <resource folder>/<name>, else nothing.
std::optional<std::filesystem::path> find_resource_file(const agent::AppHandle& app, std::string_view name);

// The launch command of a built-in server, or nothing when a needed file is missing or the name is
// not in the table (logged "[mcp] 未知的 MCP 名称: {}"). Built-in commands get the user token.
std::optional<LaunchCommand> resolve_builtin_server(const agent::AppHandle& app, std::string_view name);

// The one-element command of a path, as text (invalid UTF-8 repaired).
std::vector<std::string> argv_of_path(const std::filesystem::path& path);

}  // namespace orv::mcp
