/*
 * Keeps the table of running MCP servers by name and the state of each one. McpServer holds a
 * channel, its launch command and its tool list under fields_, and replace_contents swaps in a new
 * connection while others keep their pointer to the same object. McpManager guards the table with
 * mutex_ and takes servers out of it before ending them, so the lock is not held during the wait.
 * Ending goes in a fixed order: retire, wait a limited time for the running call, then terminate
 * the channel.
 */
#include "mcp/records.hpp"

#include "llm/user_token.hpp"
#include "mcp/stdio_server.hpp"
#include "mcp/transport.hpp"

#include <algorithm>
#include <array>

namespace orv::mcp {

McpServer::McpServer(std::shared_ptr<Channel> channel, LaunchCommand launch)
    : channel_(std::move(channel)), launch_(std::move(launch)) {}

McpServer::~McpServer() {
  if (channel_) channel_->terminate();
}

// Returns a shared pointer, so the channel stays alive for the caller even if replace_contents
// exchanges it meanwhile.
std::shared_ptr<Channel> McpServer::channel() const {
  std::lock_guard lock(fields_);
  return channel_;
}

std::vector<McpToolInfo> McpServer::tool_list() const {
  std::lock_guard lock(fields_);
  return tool_list_;
}

void McpServer::set_tool_list(std::vector<McpToolInfo> tools) {
  std::lock_guard lock(fields_);
  tool_list_ = std::move(tools);
}

std::vector<std::string> McpServer::launch_argv() const {
  std::lock_guard lock(fields_);
  return launch_.argv;
}

bool McpServer::builtin() const {
  std::lock_guard lock(fields_);
  return launch_.builtin;
}

LaunchCommand McpServer::launch() const {
  std::lock_guard lock(fields_);
  return launch_;
}

bool McpServer::remote() const {
  std::lock_guard lock(fields_);
  return channel_ && channel_->remote();
}

void McpServer::kill_process() {
  // Works on a copy of the pointer, so fields_ is free while terminate() waits for threads or
  // processes.
  if (auto channel = this->channel()) channel->terminate();
}

bool McpServer::replace_contents(McpServer& fresh) {
  std::shared_ptr<Channel> old;
  {
    // Takes both locks together, which avoids a deadlock if two threads name the same pair in
    // opposite order.
    std::scoped_lock lock(fields_, fresh.fields_);
    // A server that was stopped during a restart must not come back to life: the new channel is
    // the one to end, and the old contents stay.
    if (retired_) {
      old = std::exchange(fresh.channel_, nullptr);
    } else {
      // fresh is left with a null channel; otherwise its destructor would terminate the connection
      // just taken over.
      old = std::exchange(channel_, std::exchange(fresh.channel_, nullptr));
      launch_ = std::move(fresh.launch_);
      tool_list_ = std::move(fresh.tool_list_);
    }
  }
  if (old) old->terminate();
  std::lock_guard lock(fields_);
  // Read again because retire() may have run since the swap. False tells the caller that this
  // server is being stopped.
  return !retired_;
}

void McpServer::retire() {
  std::lock_guard lock(fields_);
  retired_ = true;
}

bool McpServer::retired() const {
  std::lock_guard lock(fields_);
  return retired_;
}

McpManager::McpManager(McpOptions options) : options_(std::move(options)) {
  // Fills in the default source, so user_token() can call it without a check.
  if (!options_.user_token) options_.user_token = [] { return llm::current_user_token(); };
}

McpManager::~McpManager() { shutdown_all_servers(); }

std::string McpManager::user_token() const { return options_.user_token(); }

std::vector<std::string> McpManager::running_server_names() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  names.reserve(servers_.size());
  for (const auto& [name, server] : servers_) names.push_back(name);
  return names;
}

Result<> McpManager::start_server(const std::string& name, const LaunchCommand& launch) {
  // Spawned before the table is touched: if this fails, a server already running under the name
  // stays.
  auto server = spawn_stdio_server(name, launch, options_);
  if (!server) return fail(server.error());
  register_server(name, std::move(*server));
  return {};
}

void McpManager::register_server(const std::string& name, std::shared_ptr<McpServer> server) {
  std::shared_ptr<McpServer> old;
  {
    std::lock_guard lock(mutex_);
    // For a new name, operator[] first makes a null entry, so old is null and there is nothing to
    // end.
    old = std::exchange(servers_[name], std::move(server));
  }
  if (old) end_servers({std::move(old)});
}

void McpManager::stop_server(const std::string& name) {
  std::shared_ptr<McpServer> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = servers_.find(name);
    if (it == servers_.end()) return;
    removed = std::move(it->second);
    servers_.erase(it);
  }
  end_servers({std::move(removed)});
}

void McpManager::shutdown_all_servers() {
  std::vector<std::shared_ptr<McpServer>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [name, server] : servers_) all.push_back(std::move(server));
    servers_.clear();
  }
  end_servers(std::move(all));
}

void McpManager::end_servers(std::vector<std::shared_ptr<McpServer>> servers) {
  // Calls on these servers see their process end and restart nothing.
  for (auto& s : servers) s->retire();
  // A running call gets a short while to finish; a hung one is cut off by ending its process.
  const auto deadline = std::chrono::steady_clock::now() + options_.timings.stop_wait;
  // The deadline is shared: with a stop_wait of 2 s, three hung servers take about 2 s in all, not
  // 6. The channel is ended whether or not the lock was obtained.
  for (auto& s : servers) {
    std::unique_lock call(s->call_lock(), std::defer_lock);
    (void)call.try_lock_until(deadline);
    s->kill_process();
  }
}

std::shared_ptr<McpServer> McpManager::find(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto it = servers_.find(name);
  return it == servers_.end() ? nullptr : it->second;
}

// Picks the longest server name that is followed by "_" in the tool name. With servers "cad" and
// "cad_x", the tool "cad_x_open" goes to "cad_x".
std::optional<std::pair<std::string, std::shared_ptr<McpServer>>> McpManager::find_for_tool(std::string_view tool_name) {
  std::lock_guard lock(mutex_);
  const std::pair<const std::string, std::shared_ptr<McpServer>>* best = nullptr;
  for (const auto& entry : servers_) {
    const std::string& name = entry.first;
    if (tool_name.size() > name.size() && tool_name.starts_with(name) && tool_name[name.size()] == '_' &&
        (!best || name.size() > best->first.size()))
      best = &entry;
  }
  if (!best) return std::nullopt;
  return std::make_pair(best->first, best->second);
}

std::vector<std::pair<std::string, std::shared_ptr<McpServer>>> McpManager::snapshot() {
  std::lock_guard lock(mutex_);
  return {servers_.begin(), servers_.end()};
}

// Holds the same twelve names that resolve_builtin_server handles; a new built-in server has to be
// added in both places.
bool is_builtin_server(std::string_view name) {
  static constexpr std::array<std::string_view, 12> names = {
      "pdf",        "psd",         "docs",        "video",       "sheetkit",      "reelkit-video",
      "cua-driver", "calvane-cad", "calvane-hot", "calvane-rag", "calvane-excel", "webhand"};
  return std::find(names.begin(), names.end(), name) != names.end();
}

void set_user_token(std::string_view token) { llm::set_user_token(token); }

}  // namespace orv::mcp
