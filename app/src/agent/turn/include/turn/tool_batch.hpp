#pragma once
// The seam where the turn loop hands one reply's tool calls to the tool batch.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_state.hpp"
#include "agent/cancel_token.hpp"
#include "agent/turn_request.hpp"
#include "llm/chat_message.hpp"
#include "records/agent_event.hpp"
#include "turn/turn_gate.hpp"

namespace orv::turn {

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
