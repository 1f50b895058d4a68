#pragma once
// The tool batch: runs every tool call of one model reply and hands back one result text per
// call, in call order. Per call: the start records, the permission gate, then the call is run,
// refused, or put to the user as a question. Consecutive calls of "read", "ocr" and "webfetch"
// that the gate lets through run at the same time, up to eight. When the turn is stopped, every
// call not yet handled gets a placeholder result. No thread outlives execute_tool_batch.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "toolexec/exec_policy.hpp"
#include "toolexec/permission.hpp"
#include "toolexec/tool_records.hpp"
#include "turn/tool_batch.hpp"

namespace orv::toolexec {

// What the permission gate grants one call it let through, beyond running it.
struct CallGrant {
  // A command that asks for the user token (hands_user_token) and passed the gate: it talks to the
  // vendor's hosts only, or the user answered its question. Only then does it get the token.
  bool user_token = false;
};

// What an allowed call came back with: the text for the model and how the call ended. A bare
// text is a call that succeeded.
struct CallResult {
  CallResult(std::string text, CallOutcome outcome = CallOutcome::succeeded)
      : text(std::move(text)), outcome(outcome) {}
  std::string text;
  CallOutcome outcome;
};

// Where an allowed call runs: a sub-agent, a tool server, the capability fallback or a built-in
// tool (dispatch::Dispatcher; tests fake it).
class ToolDispatch {
 public:
  virtual ~ToolDispatch() = default;
  // The call's result (its own time limits and error texts included; a failure, time-out or call
  // not run is CallOutcome::failed). May run on several threads at once for a concurrent run of
  // reading calls.
  virtual CallResult dispatch_tool_call(const llm::ToolCallRequest& call, const turn::ToolBatchContext& ctx,
                                        const CallGrant& grant) = 0;
  // The "enable_capability" tool: a text for the model.
  virtual std::string enable_capability_tool(const llm::ToolCallRequest& call, const turn::ToolBatchContext& ctx) = 0;
};

struct ToolBatchOptions {
  PermissionTimings timings;
  // The policy's view of the program, read once per batch.
  std::function<PolicyEnv()> policy_env = program_policy_env;
  std::function<std::optional<std::string>(std::string_view slug)> role_title;
};

// At most this many reading calls run at once.
inline constexpr std::size_t kMaxConcurrentReads = 8;

class ToolBatch final : public turn::ToolBatchRunner {
 public:
  ToolBatch(std::shared_ptr<ToolDispatch> dispatch, ToolBatchOptions options = {});
  std::vector<std::string> execute_tool_batch(const std::vector<llm::ToolCallRequest>& calls,
                                              const turn::ToolBatchContext& ctx) override;

 private:
  std::shared_ptr<ToolDispatch> dispatch_;
  ToolBatchOptions options_;
};

// "权限拒绝：当前为{}模式，{} 工具不允许执行"
std::string gate_refusal_text(PermissionMode mode, std::string_view tool);
// "（操作已被取消：{}）"
std::string cancelled_text(std::string_view tool);

}  // namespace orv::toolexec
