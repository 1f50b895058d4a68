#pragma once
// Tool-call dispatch: where one tool call that the batch has allowed actually runs, chosen by its
// name in this order:
//   "task"                          -> a sub-agent turn (refused inside a sub-agent's turn);
//   "<running server>_<tool>"       -> that tool server (tools/call);
//   a capability id or "<id>_..."   -> when that capability's server is not running: the
//                                      enable_capability tool on the model's behalf (the call
//                                      itself is not run);
//   anything else                   -> the built-in tools ("工具执行失败: …" for unknown names).
// Every outcome, time-outs included, is a text for the model; nothing throws.
//
// A call past its time limit is given up without waiting for it: its result text is the time-out
// text at once, so one hung tool never holds the batch longer than its limit. A built-in call given
// up is abandoned through its cancel signal (a command is killed as a tree); a tool-server call is
// given up through its CallControl (the server is told with notifications/cancelled, a wait for the
// server's lock ends). Stopping the turn does the same at once, and a stopped tool-server call's
// text is the batch's cancelled text. Either way its thread stays in the runtime's `turn_threads`,
// which shutdown joins, and it can no longer send events on the turn's channel.
//
// When a browser tool ("webhand_…") fails because the browser bridge is not up, the interface is
// told to start the browser (CapabilityEnabled webhand) and the call is retried each second, up to
// fifteen times, each retry under its own short limit.
//
// Usage: one Dispatcher for the program, shared by every turn's ToolBatch:
//   auto dispatch = std::make_shared<dispatch::Dispatcher>();
//   auto batch = std::make_shared<toolexec::ToolBatch>(dispatch, batch_options);

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "dispatch/tool_servers.hpp"
#include "llm/chat_message.hpp"
#include "tools/executor.hpp"
#include "toolexec/tool_batch.hpp"
#include "turn/tool_batch.hpp"

namespace orv::dispatch {

// The waits of dispatch. Texts and log lines always name the production figures (180 s, 15 s), so
// tests may shorten these; the retry count stays fifteen at any scale.
struct DispatchTimings {
  std::chrono::milliseconds server_call{180'000};
  std::chrono::milliseconds builtin_call{180'000};
  std::chrono::milliseconds retry_pause{1'000};
  std::chrono::milliseconds retry_call{5'000};
};

// The result text for the model, the cost of the call (zero except for a delegation, where it is
// the sub-agent turn's cost) and how the call ended (failed: the tool reported a failure, the call
// timed out, or it could not run).
struct DispatchOutcome {
  std::string text;
  double cost = 0.0;
  toolexec::CallOutcome outcome = toolexec::CallOutcome::succeeded;
};

// Runs a "task" call as a sub-agent turn and reports back. It owns its own limits and texts, must
// not throw, and is called on the batch's thread. Never called for a sub-agent's own calls.
using Delegate = std::function<DispatchOutcome(const llm::ToolCallRequest& call, const turn::ToolBatchContext& ctx)>;

struct DispatchOptions {
  std::shared_ptr<tools::ToolExecutor> executor;  // null: the built-in tools
  std::shared_ptr<ToolServers> servers;           // null: the real tool-server client
  DispatchTimings timings{};
  // Null: the sub-agent delegation (subagent::run_subagent), which needs the turn's nested-turn
  // kit; without one, and for a sub-agent's own "task" calls, "task" answers
  // "工具执行失败: 未知工具: task".
  Delegate delegate;
};

// "工具执行失败: 未知工具: task"
inline constexpr std::string_view kTaskUnavailable = "工具执行失败: 未知工具: task";

class Dispatcher final : public toolexec::ToolDispatch {
 public:
  explicit Dispatcher(DispatchOptions options = {});

  // The outcome of one call (without a grant: no user token for commands). Safe on several
  // threads at once.
  DispatchOutcome dispatch(const llm::ToolCallRequest& call, const turn::ToolBatchContext& ctx);
  DispatchOutcome dispatch(const llm::ToolCallRequest& call, const turn::ToolBatchContext& ctx,
                           const toolexec::CallGrant& grant);

  toolexec::CallResult dispatch_tool_call(const llm::ToolCallRequest& call, const turn::ToolBatchContext& ctx,
                                          const toolexec::CallGrant& grant) override;
  std::string enable_capability_tool(const llm::ToolCallRequest& call, const turn::ToolBatchContext& ctx) override;

  const DispatchOptions& options() const noexcept { return options_; }

 private:
  DispatchOutcome delegate(const llm::ToolCallRequest& call, const turn::ToolBatchContext& ctx);
  DispatchOutcome server_route(const llm::ToolCallRequest& call, const turn::ToolBatchContext& ctx);
  DispatchOutcome browser_retry(const llm::ToolCallRequest& call, const turn::ToolBatchContext& ctx);
  std::optional<std::string> capability_fallback(const llm::ToolCallRequest& call, const turn::ToolBatchContext& ctx);
  DispatchOutcome builtin_route(const llm::ToolCallRequest& call, const turn::ToolBatchContext& ctx,
                                const toolexec::CallGrant& grant);

  DispatchOptions options_;
};

}  // namespace orv::dispatch
