#pragma once
// The seam where the turn loop hands one reply's tool calls to the tool batch.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_state.hpp"
#include "agent/cancel_token.hpp"
#include "agent/turn_request.hpp"
#include "llm/chat_message.hpp"
#include "llm/chat_request.hpp"
#include "records/agent_event.hpp"
#include "turn/timings.hpp"
#include "turn/turn_gate.hpp"

namespace orv::turn {

class ModelClient;
class ToolBatchRunner;

// What a turn started inside another turn's tool call (a delegated sub-agent) runs with: its
// parent's model, tool batch, tool-server tools, time limits and clock. Owned, since a nested turn
// that is given up may outlive the call that started it.
struct NestedTurnKit {
  std::shared_ptr<ModelClient> model;
  std::shared_ptr<ToolBatchRunner> tools;
  std::function<std::vector<llm::ToolDef>()> collect_mcp_tools;
  TurnTimings timings;
  std::function<std::chrono::system_clock::time_point()> wall_clock;
};

// The turn inside whose tool call a nested turn runs: the user talks to it, so its plan approval
// and its permission questions are the nested turn's too.
struct ParentTurn {
  std::string session_id;
  std::string turn_id;
};

struct ToolBatchContext {
  std::string_view turn_id;
  std::string_view session_id;
  const agent::TurnRequest& request;  // permission_mode already the turn's effective mode
  std::shared_ptr<agent::AgentState> state;
  records::EventChannel& events;      // already gated: sends of a given-up turn are dropped
  const agent::CancelToken& cancel;
  // The turn's gate. The batch's own row writes go through gate->run_if_live(...), so that none
  // lands once the turn is given up; gate->live() tells whether to start further work.
  std::shared_ptr<const TurnGate> gate;

  // 0 for a user's turn, 1 for a sub-agent's turn (which may not delegate again).
  unsigned depth = 0;
  // For a sub-agent's turn: its parent (plan approval and permission questions). Empty: this turn.
  std::string_view owner_session_id = {};
  std::string_view owner_turn_id = {};
  // What a nested turn started from a call of this batch needs. Null: none can be started.
  std::shared_ptr<const NestedTurnKit> nested = nullptr;

  std::string_view owner_session() const { return owner_session_id.empty() ? session_id : owner_session_id; }
  std::string_view owner_turn() const { return owner_turn_id.empty() ? turn_id : owner_turn_id; }

  // False once the turn was given up (its time limit passed, or its parent's). Only a hint for
  // starting work: a write must go through gate->run_if_live, not follow a check of this.
  bool live() const { return !gate || gate->live(); }
};

class ToolBatchRunner {
 public:
  virtual ~ToolBatchRunner() = default;
  // Exactly one result text per call, in call order. Never fails: a tool's failure, refusal or
  // time-out is its result text.
  virtual std::vector<std::string> execute_tool_batch(const std::vector<llm::ToolCallRequest>& calls,
                                                      const ToolBatchContext& ctx) = 0;
};

}  // namespace orv::turn
