#pragma once
// The user's own tool servers: "mcp-servers.json" in the agent configuration folder, one member
// per server (name → {"type": "local"|"remote", "command", "url", "headers", "disabled"}).
// Saves replace the file through a temporary file and a rename, so a load never sees half a file.

#include "agent/agent_state.hpp"
#include "orv/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace orv::mcp {

inline constexpr const char* kUserServersFile = "mcp-servers.json";

// Where the configuration folder is (or why it cannot be found).
using ConfigDirSource = std::function<Result<std::filesystem::path>()>;

// The agent configuration folder: the data root's, else the app handle's per-user folder's.
ConfigDirSource agent_config_dir_of(std::shared_ptr<const agent::AppHandle> app);

// The file's members (name → value); empty when the folder or file is missing or unreadable, or the
// top level is not an object. A parse failure is logged once.
std::map<std::string, nlohmann::json> load_user_mcp_servers(const ConfigDirSource& dir);

// Writes the members text (the object without its braces) wrapped in braces, or "{}" for blank
// text. Text that does not make a JSON object is refused and the old file kept.
Result<> save_user_mcp_servers(const ConfigDirSource& dir, std::string_view members_text);

// Leaves out the names reserved for the built-in servers.
void strip_builtin_server_names(std::map<std::string, nlohmann::json>& servers);

// What the page is shown: the user's servers without reserved names, as one JSON object text
// with members in name order; "{}" when there are none.
std::string user_mcp_servers_json(const ConfigDirSource& dir);

}  // namespace orv::mcp
