#pragma once
// The seam where the turn loop hands one reply's tool calls to the tool batch.

#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_state.hpp"
#include "agent/cancel_token.hpp"
#include "agent/turn_request.hpp"
#include "llm/chat_message.hpp"
#include "records/agent_event.hpp"

namespace orv::turn {

struct ToolBatchContext {
  std::string_view turn_id;
  std::string_view session_id;
  const agent::TurnRequest& request;  // permission_mode already the turn's effective mode
  agent::AgentState& state;
  records::EventChannel& events;
  const agent::CancelToken& cancel;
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
