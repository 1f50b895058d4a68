#pragma once
// The agent session commands of the page: run and resume a turn, steer and stop it, read, trim
// and delete a session's history, switch capabilities and tool servers, hand over the sign-in
// token, rate answers and have an answer checked by a second model call. The bodies take plain
// values; register.cpp reads the page's arguments and wires them to the dispatcher.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent_state.hpp"
#include "agent/turn_request.hpp"
#include "commands/tool_servers.hpp"
#include "orv/result.hpp"
#include "records/agent_event.hpp"
#include "records/event_store.hpp"
#include "turn/model_client.hpp"
#include "turn/timings.hpp"
#include "turn/tool_batch.hpp"

namespace orv::tools {
class ToolExecutor;
}

namespace orv::commands {

using Json = nlohmann::ordered_json;

// What the commands use besides the agent state. Registered once; tests replace parts of it.
struct SessionServices {
  std::shared_ptr<ToolServers> servers = std::make_shared<NoToolServers>();
  // The model of a turn. Default: the vendor's streaming chat-completions client.
  std::function<std::shared_ptr<turn::ModelClient>()> model;
  // The tool batch of a turn over the turn's executor. Default: every call is answered with a
  // text saying that tools cannot run in this build.
  std::function<std::shared_ptr<turn::ToolBatchRunner>(std::shared_ptr<tools::ToolExecutor>)> tool_batch;
  turn::TurnTimings timings;
  // The first run's wait for the first tool-server tools, and its poll step.
  std::chrono::milliseconds first_tools_wait{3000};
  std::chrono::milliseconds first_tools_poll{200};
  // Where the vendor service is (empty: QV_VENDOR_ORIGIN or the build's), and the verification
  // call's wait for response headers.
  std::string vendor_origin;
  std::chrono::milliseconds verify_head_timeout{120'000};
};

// The answer text of a tool call when no tool batch is wired in.
std::string tools_unavailable_text(std::string_view tool);

// ---- agent_run / agent_resume -------------------------------------------------------------

// What agent_run and agent_resume both take from the page.
struct TurnArgs {
  std::string message;
  std::optional<std::string> agent_id;
  std::optional<std::string> agent_prompt;
  std::string depth;
  std::optional<std::string> permission_mode;
  std::optional<std::string> work_dir;
  std::optional<double> budget_usd_limit;
  std::string user_token;
};

struct RunArgs : TurnArgs {
  std::optional<Json> images;  // the raw array
  std::optional<std::string> session_id;
  std::optional<std::uint64_t> permission_wait_secs;
};

struct ResumeArgs : TurnArgs {
  std::string session_id;
};

// The pictures of the "images" array: objects with string "image" and "mimeType"; others skipped.
std::optional<std::vector<agent::ImageInput>> images_of(const std::optional<Json>& images);

// The session a run with a named session continues: that one, a new row under that id when there
// is none, or a new session when that one was given up ("failed").
orv::Result<std::string> ensure_session(records::EventStore& store, const std::string& requested,
                                        const std::string& agent_id, const std::optional<std::string>& work_dir);

using TurnEnd = std::function<void(agent::TurnOutcome)>;

// agent_run. Prepares the turn on the calling thread (session, token, tool servers) and starts it
// on a turn thread of its own; on_end is called exactly once: with the refusal or failure before
// the turn, or with the turn's outcome once it has ended and been tidied up.
void begin_agent_run(const std::shared_ptr<agent::AgentState>& state, const SessionServices& services, RunArgs args,
                     std::shared_ptr<records::EventChannel> events, TurnEnd on_end);

// agent_resume, with on_end as for begin_agent_run.
void begin_agent_resume(const std::shared_ptr<agent::AgentState>& state, const SessionServices& services,
                        ResumeArgs args, std::shared_ptr<records::EventChannel> events, TurnEnd on_end);

// ---- running-turn controls ----------------------------------------------------------------

bool agent_interject(agent::AgentState& state, const std::string& session_id, const std::string& message);
void agent_permission_reply(agent::AgentState& state, const std::string& request_id, const std::string& reply);
void agent_abort(agent::AgentState& state, const std::string& session_id);

// ---- history ------------------------------------------------------------------------------

orv::Result<std::int64_t> agent_undo_last_turn(agent::AgentState& state, const std::string& session_id);
orv::Result<void> agent_delete_session(agent::AgentState& state, const std::string& session_id);
orv::Result<Json> read_session_messages(agent::AgentState& state, const std::string& session_id);

// ---- capabilities, token, servers ---------------------------------------------------------

void agent_set_enabled_capabilities(agent::AgentState& state, const SessionServices& services,
                                    const std::vector<std::string>& names);
void agent_mcp_set_enabled(agent::AgentState& state, const SessionServices& services, const std::string& name,
                           bool enabled);
void sync_user_token(agent::AgentState& state, const SessionServices& services, const std::string& token);
Json agent_list_mcp(const SessionServices& services);

// ---- verification and feedback ------------------------------------------------------------

inline constexpr std::string_view kVerifyModel = "deepseek-v4-pro";
extern const std::string_view kReviewerPrompt;

orv::Result<Json> agent_deep_verify(agent::AgentState& state, const SessionServices& services,
                                    const std::string& session_id, const std::string& message_id);

orv::Result<std::string> agent_submit_feedback(agent::AgentState& state, const std::string& message_id,
                                               const std::string& session_id, const std::string& rating,
                                               const std::optional<std::string>& reasons,
                                               const std::optional<std::string>& detail);
orv::Result<Json> agent_get_feedback(agent::AgentState& state, const std::string& message_id);

}  // namespace orv::commands
