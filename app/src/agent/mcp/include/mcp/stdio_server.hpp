#pragma once
// Standard-stream tool servers: `spawn_stdio_server` starts the child (piped streams, the user
// token for built-in servers, standard error to a log file), its reader threads and the handshake
// (initialize, notifications/initialized, tools/list), and gives the ready server.

#include "mcp/records.hpp"
#include "orv/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv::mcp {

inline constexpr std::string_view kEmptyCommand = "MCP command 为空";

// Spawns and handshakes one server; the server is not registered anywhere.
Result<std::shared_ptr<McpServer>> spawn_stdio_server(const std::string& name, const LaunchCommand& launch,
                                                      const McpOptions& options);

// Drops the Windows verbatim-path prefixes: "\\?\UNC\" becomes "\\", "\\?\" goes.
std::string normalise_launch_arg(std::string_view arg);

// The launch command as logged: a bracketed list of quoted texts, with the values of options whose
// names hold key, token, secret, password or auth written as "***".
std::string argv_for_log(const std::vector<std::string>& argv);
// The names of the user's variables as logged after the launch command (" env=[\"A\", \"B\"]"), or
// the empty text; their values never appear.
std::string environment_for_log(const std::vector<std::pair<std::string, std::string>>& environment);
// True when a header or option name holds key, token, secret, password or auth (any case).
bool is_secret_name(std::string_view name);

// "qv-mcp-stderr-<name>.log" with every character outside [A-Za-z0-9_-] of the name replaced by
// "_", so that no name reaches outside the folder.
std::string stderr_log_name(std::string_view server_name);

// The tools of a tools/list result: each object element with a non-empty text "name".
std::vector<McpToolInfo> tools_from_list_result(const std::string& server_name, const nlohmann::json& result);
// "a, b, c".
std::string tool_names_text(const std::vector<McpToolInfo>& tools);
// The initialize parameters (protocol "2024-11-05", client "calvane" "0.9.9").
nlohmann::json initialize_params();
// The "serverInfo" of an initialize result as compact JSON, or the empty text.
std::string server_info_text(const nlohmann::json& result);

// The rest of the handshake after initialize: notifications/initialized, then tools/list, whose
// tools the server keeps. `shown_name` is the server as the log line names it.
Result<> finish_handshake(McpServer& server, const std::string& name, const std::string& shown_name);

}  // namespace orv::mcp
