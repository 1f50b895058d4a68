#pragma once
// submit_turn: the one entry through which a user message becomes a running turn. One turn per
// session at a time, a cancel token for agent_abort, the force-idle limit, and the tidy-up.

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

struct SubmitDeps {
  agent::AgentState& state;
  std::shared_ptr<records::EventChannel> events;
  std::shared_ptr<ModelClient> model;
  std::shared_ptr<ToolBatchRunner> tools;
  std::function<std::vector<llm::ToolDef>()> collect_mcp_tools;
  TurnTimings timings;
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
};

inline constexpr std::string_view kSessionBusy = "上一条消息还在处理中，请稍候或先停止当前任务";

// Blocks until the turn ends (or is given up at the force-idle limit); the turn itself runs on
// a thread of its own so that the limit can be enforced.
agent::TurnOutcome submit_turn(agent::TurnRequest request, std::vector<llm::ToolDef> tools, SubmitDeps deps);

}  // namespace orv::turn
