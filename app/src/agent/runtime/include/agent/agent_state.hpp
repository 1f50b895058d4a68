#pragma once
// The agent runtime's shared state: one value for the life of the program, built by the set-up
// step once the agent database is open, and handed to every agent command and turn as a
// shared_ptr (a turn's thread may outlive the command that started it). Every part
// sits behind its own lock (see guarded.hpp); the only nestings allowed are cancel_tokens before
// running_sessions, pending_permissions before always_allow_tools, and running_sessions before
// session_cache and the EventStore lock (undo and delete hold the running check over their
// deletions, so no turn of the session is admitted meanwhile).

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/cancel_token.hpp"
#include "agent/guarded.hpp"
#include "agent/reply_channel.hpp"
#include "agent/turn_threads.hpp"

namespace orv::records {
class EventStore;
}
namespace orv::mcp {
class McpManager;
}

namespace orv::agent {

// What the runtime needs of the running application: its resource folder and its per-user
// application-data folder. The desktop host implements it.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual std::filesystem::path resource_dir() const = 0;
  virtual std::filesystem::path app_data_dir() const = 0;
};

// One open permission question.
struct PendingPermission {
  std::string session_id;
  std::string tool_name;
  ReplySender reply_sender;
};

// Plan-first state of one session; all flags start false.
struct PlanApproval {
  bool plan_active = false;
  bool approval_armed = false;
  bool turn_approved = false;
  // The turn whose message armed the approval; an approval ends with that turn.
  std::string approval_turn;
};

using PendingPermissions = Guarded<std::map<std::string, PendingPermission>>;

struct AgentState {
  AgentState() = default;
  AgentState(std::shared_ptr<records::EventStore> store, std::shared_ptr<AppHandle> app)
      : event_store(std::move(store)), app_handle(std::move(app)) {}
  AgentState(const AgentState&) = delete;
  AgentState& operator=(const AgentState&) = delete;

  // The agent database; shared with the retention thread.
  std::shared_ptr<records::EventStore> event_store;
  // The running tool servers (set once their manager exists).
  std::shared_ptr<mcp::McpManager> mcp_manager;
  // Absent until start-up stores it.
  std::shared_ptr<AppHandle> app_handle;

  // Running sessions: session ids with a turn in progress.
  Guarded<std::set<std::string>> running_sessions;
  // Session id -> cancel token of its running turn.
  Guarded<std::map<std::string, CancelToken>> cancel_tokens;
  // Permission request id -> open question; shared so other tasks can hold it.
  std::shared_ptr<PendingPermissions> pending_permissions = std::make_shared<PendingPermissions>();
  // "<agent id>@<work dir or default>" -> session id.
  Guarded<std::map<std::string, std::string>> session_cache;
  // Session id -> interjections in arrival order.
  Guarded<std::map<std::string, std::vector<std::string>>> interjection_queues;
  // Session id -> plan-first flags.
  Guarded<std::map<std::string, PlanApproval>> plan_approvals;
  // Tool names the user allowed for the rest of this run ("bash" is never added).
  std::shared_ptr<Guarded<std::set<std::string>>> always_allow_tools =
      std::make_shared<Guarded<std::set<std::string>>>();
  // Capabilities the interface enabled, and those the user switched off during this run.
  Guarded<std::set<std::string>> enabled_capabilities;
  Guarded<std::set<std::string>> disabled_capabilities;
  // The last user token that agent_run or sync_user_token saw (never logged).
  Guarded<std::string> last_user_token;
  // The background start of the tool servers has been launched.
  std::atomic<bool> mcp_started{false};
  // The threads of running and given-up turns; shutdown joins them.
  std::shared_ptr<TurnThreads> turn_threads = std::make_shared<TurnThreads>();
};

// The session-cache key: the agent id and the work directory joined by "@", "default" when
// there is no work directory.
std::string session_cache_key(const std::string& agent_id, const std::optional<std::string>& work_dir);

}  // namespace orv::agent
