#pragma once
// The trail every tool call leaves: the ToolCall event, the "tool_call" row and the "running"
// tool_usage row when it starts; the ToolResult event, the "tool_result" row, citations, the
// recovery anchor and the completed tool_usage row when it ends. All of it is best effort: a
// failed send or write is dropped and the call goes on. Every send and row write passes the
// turn's gate, so nothing lands once the turn was given up.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "llm/chat_message.hpp"
#include "orv/result.hpp"
#include "records/agent_event.hpp"
#include "records/event_store.hpp"
#include "turn/turn_gate.hpp"

namespace orv::toolexec {

// What the record operations write to, for the duration of one call.
struct RecordTarget {
  std::string_view turn_id;
  std::string_view session_id;
  records::EventChannel& events;
  records::EventStore& store;
  const turn::TurnGate* gate = nullptr;  // absent: always live
  // The title of a sub-agent role by its slug (the "task" tool's "agentName"); absent until
  // delegation roles exist.
  std::function<std::optional<std::string>(std::string_view slug)> role_title;
};

// How a call ended: with its tool's output, or failed (the tool reported a failure, the call
// timed out, was refused or never ran). Only output is a source a citation may name; a failure's
// text is not, whatever it says.
enum class CallOutcome : bool { succeeded, failed };

void start_tool_usage(const llm::ToolCallRequest& call, const RecordTarget& to);
void finish_tool_usage(std::string_view output, CallOutcome outcome, const llm::ToolCallRequest& call,
                       const RecordTarget& to);
void finish_tool_result(std::string_view output, CallOutcome outcome, std::string_view tool_name,
                        std::string_view call_id, std::string_view arguments, const RecordTarget& to);

// A new anchor row for the session; its id, or "DB 锁失败: {}" / "创建锚点失败: {}".
orv::Result<std::string> create_recovery_anchor(records::EventStore& store, std::string_view session_id,
                                                std::string_view turn_id, std::string_view tool_call_id,
                                                std::string_view tool_name);

// "completed", "error" or "timeout" from the output's text.
std::string_view tool_status(std::string_view output);

// The Citations content for the output of a call that succeeded, or nothing.
std::optional<std::string> citations_content(std::string_view output, std::string_view tool_name,
                                             std::string_view call_id, std::string_view arguments);

// The output for the model: with the retry note when a search-like tool found nothing.
std::string annotate_empty_search(std::string_view output, std::string_view tool_name);

}  // namespace orv::toolexec
