#pragma once
// What the session commands need of the tool-server registry: stop and list servers, start one
// built-in server, launch the background start, and the tool definitions of every registered
// server. The tool-server client implements it; NoToolServers stands for a program without one.

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_state.hpp"
#include "llm/chat_request.hpp"
#include "orv/result.hpp"

namespace orv::commands {

// How a request to start one built-in server ended.
struct BuiltinStart {
  enum class Kind { started, no_launch, failed };
  Kind kind = Kind::started;
  std::string error;  // failed: why
};

class ToolServers {
 public:
  virtual ~ToolServers() = default;
  // The registered names (in the registry's own order).
  virtual std::vector<std::string> running_server_names() = 0;
  // Takes every server out of the registry and ends it.
  virtual void shutdown_all_servers() = 0;
  virtual void stop_server(const std::string& name) = 0;
  // Resolves the built-in server's launch command and starts it (replacing one of that name).
  virtual BuiltinStart start_builtin(const agent::AppHandle& app, const std::string& name) = 0;
  virtual bool is_builtin_server(std::string_view name) = 0;
  // Launches the background start on its own thread and returns at once.
  virtual void spawn_background_start(std::shared_ptr<agent::AppHandle> app, std::set<std::string> enabled) = 0;
  // One definition per tool of every registered server.
  virtual std::vector<llm::ToolDef> collect_mcp_tools() = 0;
  // Hands the token to servers spawned from now on.
  virtual void set_user_token(std::string_view token) = 0;
};

// No tool servers: nothing registered, nothing starts.
class NoToolServers final : public ToolServers {
 public:
  std::vector<std::string> running_server_names() override { return {}; }
  void shutdown_all_servers() override {}
  void stop_server(const std::string&) override {}
  BuiltinStart start_builtin(const agent::AppHandle&, const std::string&) override {
    return {BuiltinStart::Kind::no_launch, {}};
  }
  bool is_builtin_server(std::string_view) override { return false; }
  void spawn_background_start(std::shared_ptr<agent::AppHandle>, std::set<std::string>) override {}
  std::vector<llm::ToolDef> collect_mcp_tools() override { return {}; }
  void set_user_token(std::string_view) override {}
};

}  // namespace orv::commands
