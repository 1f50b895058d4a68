#pragma once
// Delegation of one "task" call: run_subagent opens a child session under the parent's, runs one
// whole turn of the turn runner in it under the role's prompt (the built-in tools without "task"
// and "enable_capability", the tool servers' tools, the parent's permission mode) and a time limit
// of its own, relays every event of that turn into the parent's stream wrapped as SubAgentEvent
// (a PermissionAsk goes unwrapped: the user answers it as one of the parent's questions), and
// returns the child's last answer as the call's result. The child's model usage is then rolled
// up into one usage row of the parent's session.
//
// The child turn is a nested turn: its gate sits inside the parent's (a given-up parent gives up
// the child), its cancel token is a child of the parent's (stopping the parent stops the child),
// and it is given up at its own limit (600 s, 900 s when the parent is deeper; scaled in tests
// through TurnTimings::subagent).

#include <string>
#include <string_view>

#include "llm/chat_message.hpp"
#include "orv/result.hpp"
#include "turn/tool_batch.hpp"

namespace orv::subagent {

// The arguments of the tool "task": an object with the texts `description` and `subagent_type`
// (other members ignored), or an array of exactly those two texts.
struct TaskArgs {
  std::string description;
  std::string subagent_type;
};
orv::Result<TaskArgs> read_task_args(std::string_view arguments);

struct SubagentOutcome {
  std::string text;   // the task call's result for the model
  double cost = 0.0;  // the child turn's cost (from its TurnComplete)
};

// Runs one delegation on the calling thread; the parent's batch waits for it. Needs ctx.nested
// (the parent turn's model, batch and timings). Never fails: every error ends as text.
SubagentOutcome run_subagent(const llm::ToolCallRequest& call, const turn::ToolBatchContext& ctx);

// The tools a sub-agent is offered besides the tool servers': the built-in definitions without
// "enable_capability" and "task".
std::vector<llm::ToolDef> child_tool_defs();

}  // namespace orv::subagent
