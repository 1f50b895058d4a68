#pragma once
// The records of the tool-server client: the registry (`McpManager`), one tool server
// (`McpServer`) and one tool a server announced (`McpToolInfo`).
//
// Lock order: the registry's lock before a server's own lock, a server's own lock before its
// fields; never the reverse. A tool call holds its server's own lock for the whole call (restart
// and retry included); nothing else waits for that lock longer than `McpTimings::stop_wait`, so a
// hung server never blocks a stop, a shutdown or the tool list.

#include "orv/result.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orv::mcp {

inline constexpr std::string_view kBridgeTarget = "app_lib::agent::mcp_bridge";
inline constexpr std::string_view kCommandsTarget = "app_lib::agent::commands";

// One tool a server announced in its tools/list reply.
struct McpToolInfo {
  std::string server_name;
  std::string name;            // never empty
  std::string description;     // empty when the server gave none
  std::string input_schema = "{}";  // compact JSON text of the server's "inputSchema"
};

// How to start a standard-stream server: the program, then its arguments.
struct LaunchCommand {
  std::vector<std::string> argv;
  // Only our built-in servers get the user's sign-in token (QV_USER_TOKEN); a user's own server
  // never does.
  bool builtin = false;
  // Variables the user gave the server (its keys, connection strings), set over the inherited
  // environment. Their values are secrets: never logged.
  std::vector<std::pair<std::string, std::string>> environment{};
};

// Every wait of the client. Error texts always name the production figures (10 s, 170 s), so tests
// may scale the waits down.
struct McpTimings {
  std::chrono::milliseconds request{10'000};     // handshake and other requests
  std::chrono::milliseconds tools_call{170'000}; // tools/call
  std::chrono::milliseconds stop_wait{2'000};    // how long stop and shutdown wait for a running call
  std::chrono::milliseconds remote_total{60'000};  // one whole remote HTTP exchange
};

struct McpOptions {
  McpTimings timings{};
  // Where "qv-mcp-stderr-<name>.log" files go; empty: the system's temporary folder.
  std::filesystem::path stderr_dir{};
  // The current user token (empty: none known). Defaults to the process-wide token.
  std::function<std::string()> user_token{};
  // The longest reply line kept from a standard-stream server; a longer one fails its request at
  // once ("MCP 响应过大（超过 64 MiB 上限），已丢弃", the text names the production cap).
  std::size_t max_reply_line = std::size_t{64} << 20;
};

// One connection to a server: a child's standard streams or a remote endpoint (transport.hpp).
class Channel;

// One tool server. Its name is the registry key; the crash restart replaces its contents in place,
// so every handle keeps leading to the live process.
class McpServer {
 public:
  McpServer(std::shared_ptr<Channel> channel, LaunchCommand launch);
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // The server's own lock, held by a tool call for its whole run.
  std::timed_mutex& call_lock() noexcept { return call_lock_; }

  std::shared_ptr<Channel> channel() const;
  std::vector<McpToolInfo> tool_list() const;
  void set_tool_list(std::vector<McpToolInfo> tools);
  std::vector<std::string> launch_argv() const;
  bool builtin() const;
  // How the process was started (empty argv for a remote server); the crash restart reuses it.
  LaunchCommand launch() const;
  bool remote() const;

  // Ends the server's process (its whole tree) and waits for it; nothing for a remote server or a
  // server already ended. Safe from any thread, with or without the call lock.
  void kill_process();

  // Takes over a freshly spawned server's connection, tool list and launch command. When this
  // server was stopped meanwhile, nothing is taken, the fresh one is ended and false returned.
  bool replace_contents(McpServer& fresh);

  // Marks the server as stopped (taken out of the registry): a call that finds its process dead
  // then restarts nothing.
  void retire();
  bool retired() const;

 private:
  std::timed_mutex call_lock_;
  mutable std::mutex fields_;
  std::shared_ptr<Channel> channel_;
  LaunchCommand launch_;
  std::vector<McpToolInfo> tool_list_;
  bool retired_ = false;
};

// The registry of running tool servers, by name.
class McpManager {
 public:
  explicit McpManager(McpOptions options = {});
  ~McpManager();  // shuts every server down
  McpManager(const McpManager&) = delete;
  McpManager& operator=(const McpManager&) = delete;

  const McpOptions& options() const noexcept { return options_; }
  // The current user token through the options (empty: none).
  std::string user_token() const;

  // A copy of every registered name (unordered).
  std::vector<std::string> running_server_names();

  // Spawns a new process and completes its handshake without the registry lock, then registers it,
  // ending a server registered under that name before. On failure the registry is unchanged.
  Result<> start_server(const std::string& name, const LaunchCommand& launch);

  // Registers a ready server under the name, ending the one it replaces (after waiting at most
  // `stop_wait` for a call on it).
  void register_server(const std::string& name, std::shared_ptr<McpServer> server);

  // Takes the server out and ends its process tree. Unknown names do nothing.
  void stop_server(const std::string& name);

  // Takes every server out and ends them all; waits for running calls at most `stop_wait` in all.
  void shutdown_all_servers();

  // The registered server of that name, if any.
  std::shared_ptr<McpServer> find(const std::string& name);
  // The server that serves a tool name ("<server>_<tool>"): the longest registered name that,
  // followed by "_", begins the tool name. Gives the server's name and handle.
  std::optional<std::pair<std::string, std::shared_ptr<McpServer>>> find_for_tool(std::string_view tool_name);
  // Every registered server with its name, as the registry holds them now.
  std::vector<std::pair<std::string, std::shared_ptr<McpServer>>> snapshot();

 private:
  // Ends servers taken out of the registry, waiting for their calls until `deadline`.
  void end_servers(std::vector<std::shared_ptr<McpServer>> servers);

  McpOptions options_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<McpServer>> servers_;
};

// True for exactly the twelve built-in server names (case-sensitive, untrimmed).
bool is_builtin_server(std::string_view name);

// Replaces the process-wide user token handed to built-in servers spawned afterwards.
void set_user_token(std::string_view token);

}  // namespace orv::mcp
