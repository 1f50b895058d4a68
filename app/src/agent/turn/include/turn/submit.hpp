#pragma once
// submit_turn: the one entry through which a user message becomes a running turn. One turn per
// session at a time, a cancel token for agent_abort, the force-idle limit, and the tidy-up.
// The turn runs on a thread of its own under the limit (turn/limited_run.hpp); a turn given up
// there keeps running only until it notices its stop, and nothing of it lands any more.

#include <functional>
#include <memory>
#include <vector>

#include "agent/agent_state.hpp"
#include "agent/turn_request.hpp"
#include "llm/chat_request.hpp"
#include "records/agent_event.hpp"
#include "turn/timings.hpp"

namespace orv::turn {

class ModelClient;
class ToolBatchRunner;

// What a submitted turn holds; all of it is owned, since a given-up turn can outlive the call.
struct SubmitDeps {
  std::shared_ptr<agent::AgentState> state;
  std::shared_ptr<records::EventChannel> events;
  std::shared_ptr<ModelClient> model;
  std::shared_ptr<ToolBatchRunner> tools;
  std::function<std::vector<llm::ToolDef>()> collect_mcp_tools;
  TurnTimings timings;
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
};

inline constexpr std::string_view kSessionBusy = "上一条消息还在处理中，请稍候或先停止当前任务";

// Blocks until the turn ends (or is given up at the force-idle limit) and the tidy-up is done.
agent::TurnOutcome submit_turn(agent::TurnRequest request, std::vector<llm::ToolDef> tools, SubmitDeps deps);

// The same without blocking the caller for the turn: admits the turn or refuses it at once. A
// refusal (a session already running: kSessionBusy, its Error sent) and a turn whose thread could
// not be started (tidied up as a failed turn) are returned here, and on_end is never called.
// Otherwise on_end is called exactly once, on a turn thread, with what submit_turn would have
// returned, after the tidy-up.
orv::Result<void> start_turn(agent::TurnRequest request, std::vector<llm::ToolDef> tools, SubmitDeps deps,
                             std::function<void(agent::TurnOutcome)> on_end);

}  // namespace orv::turn
