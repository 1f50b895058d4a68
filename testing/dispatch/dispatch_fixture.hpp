/*
 * Replaces tool-server processes with tables that a test fills in. `running` decides which tool
 * names belong to a server, `installed` which ids can be resolved, and a successful start moves an
 * id into `running`, so a later call sees it. The fake's methods share one mutex because dispatch
 * can call them from other threads; tests use the fields directly, so they should do that while no
 * call is under way. TurnContext owns the state, channel and cancel token that its ctx() hands to
 * a dispatch.
 */
#pragma once
// Shared pieces of the dispatch tests: a recording event channel, a scriptable tool-server seam
// and a turn context without a database.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <mutex>
#include <set>

#include "agent/agent_state.hpp"
#include "dispatch/tool_servers.hpp"
#include "records/agent_event.hpp"
#include "turn/tool_batch.hpp"
#include "../records/recording_channel.hpp"

namespace orv::dispatch::test_support {

using json = nlohmann::json;

using Channel = orv::testing::RecordingChannel;

// Servers by name; each call of a tool takes the next scripted answer (the last one repeats).
class FakeServers final : public ToolServers {
 public:
  bool is_mcp_tool(agent::AgentState&, std::string_view name) override {
    std::lock_guard hold(mutex);
    // The underscore is part of the match: with "pdf" running, "pdf_parse" is a server tool but
    // "pdf" and "pdfx_parse" are not.
    for (const auto& s : running)
      if (name.starts_with(s + "_")) return true;
    return false;
  }
  Result<std::string> call_tool(agent::AgentState&, std::string_view name, std::string_view arguments,
                                const mcp::CallControl*) override {
    std::lock_guard hold(mutex);
    calls.emplace_back(name, arguments);
    // Indexing creates an empty queue for a name without a script, which the next check turns into
    // a failure.
    auto& q = script[std::string(name)];
    if (q.empty()) return fail(std::string("no script"));
    // Copied before the pop, which would destroy it. A script of A, B answers A, B, B and so on.
    Result<std::string> r = q.front();
    if (q.size() > 1) q.pop_front();
    return r;
  }
  std::vector<std::string> running_server_names(agent::AgentState&) override {
    std::lock_guard hold(mutex);
    return {running.begin(), running.end()};
  }
  std::optional<mcp::LaunchCommand> resolve_builtin(agent::AgentState&, std::string_view id) override {
    std::lock_guard hold(mutex);
    if (!installed.contains(std::string(id))) return std::nullopt;
    // The path is only a placeholder, since start_server below ignores the command.
    return mcp::LaunchCommand{{"/opt/" + std::string(id)}, true};
  }
  Result<> start_server(agent::AgentState&, const std::string& id, const mcp::LaunchCommand&) override {
    std::lock_guard hold(mutex);
    // Recorded before the error check, so `starts` lists failed attempts as well.
    starts.push_back(id);
    if (start_error) return fail(*start_error);
    running.insert(id);
    return {};
  }

  std::mutex mutex;
  std::set<std::string> running, installed;
  std::map<std::string, std::deque<Result<std::string>>> script;
  std::optional<std::string> start_error;
  std::vector<std::pair<std::string, std::string>> calls;
  std::vector<std::string> starts;
};

class AppFolders final : public agent::AppHandle {
 public:
  std::filesystem::path resource_dir() const override { return "/nonexistent/resources"; }
  std::filesystem::path app_data_dir() const override { return "/nonexistent/data"; }
};

struct TurnContext {
  TurnContext() {
    // Enabling a capability is refused without an app handle, so the default context has one;
    // tests reset it to reach that refusal.
    state->app_handle = std::make_shared<AppFolders>();
    request.session_id = "s1";
  }
  // Events sent through this context are recorded in `channel`, so the TurnContext must outlive
  // any call that uses it.
  turn::ToolBatchContext ctx() { return {"t1", "s1", request, state, channel, cancel, nullptr}; }

  std::shared_ptr<agent::AgentState> state = std::make_shared<agent::AgentState>();
  agent::TurnRequest request;
  Channel channel;
  agent::CancelToken cancel;
};

}  // namespace orv::dispatch::test_support
