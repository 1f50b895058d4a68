#pragma once
// run_turn: one user turn of one session, from the stored user message to TurnComplete. It runs
// on the calling thread; a caller that needs a time limit runs it through turn/limited_run.hpp.
// Failures are values: an exception escaping the loop closes the turn's usage rows as "error" and
// becomes the outcome "turn 内部错误: {}".

#include <memory>
#include <optional>
#include <chrono>
#include <functional>
#include <string_view>
#include <vector>

#include "agent/agent_state.hpp"
#include "agent/cancel_token.hpp"
#include "agent/turn_request.hpp"
#include "llm/chat_request.hpp"
#include "records/agent_event.hpp"
#include "turn/timings.hpp"
#include "turn/tool_batch.hpp"
#include "turn/turn_gate.hpp"

namespace orv::turn {

class ModelClient;
class ToolBatchRunner;

struct TurnDeps {
  std::shared_ptr<agent::AgentState> state;
  records::EventChannel& events;
  ModelClient& model;
  ToolBatchRunner& tools;
  // The running tool servers' tools, asked again every round (may be empty).
  std::function<std::vector<llm::ToolDef>()> collect_mcp_tools;
  TurnTimings timings;
  // Wall clock for the current-time note and row times that are shown (tests pin it).
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
  // Every send and row write of the turn passes it; once shut (the caller gave the turn up)
  // nothing further is stored or sent. None: the turn is never given up.
  std::shared_ptr<const TurnGate> gate;
  // Handed to the tool batch, for a sub-agent turn started from one of its calls. Null: none.
  std::shared_ptr<const NestedTurnKit> nested = nullptr;
  // Set for a turn run inside another turn's tool call (a sub-agent): it takes its parent's plan
  // approval and asks through its parent, and arms no plan approval of its own.
  std::optional<ParentTurn> parent = std::nullopt;
};

inline constexpr std::uint32_t kMaxIterations = 50;

orv::Result<void> run_turn(const agent::TurnRequest& request, std::string_view turn_id,
                           const std::vector<llm::ToolDef>& caller_tools, const agent::CancelToken& cancel,
                           TurnDeps& deps);

}  // namespace orv::turn
