#pragma once
// The handle through which the tool dispatcher runs the built-in tools of a turn.
//
//   auto exec = orv::tools::make_builtin_executor();          // stateless; share it freely
//   orv::tools::ToolCallContext ctx{.work_dir = dir, .events = &channel, .call_id = id,
//                                   .cancel = &turn_cancel};
//   auto r = exec->execute_streaming("bash", R"({"command":"ls"})", ctx);
//   r ? *r /* the tool's result text */ : r.error() /* the failure text, for the model */;
//
// Both operations block the calling thread until the tool ends, fails or is abandoned (the
// context's cancel fired: a running command is killed as a tree, a request is dropped, and the
// call fails with "已取消"). Neither throws. Many calls may run at once on different threads.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/cancel_token.hpp"
#include "orv/result.hpp"
#include "records/agent_event.hpp"

namespace orv::tools {

// Success: the tool's result text. Failure: the reason, for the model.
using ToolResult = orv::Result<std::string>;

struct ToolCallContext {
  std::optional<std::string> work_dir;  // the turn's work directory
  // The turn's event channel, for live command output (ToolOutputDelta); null: none.
  records::EventChannel* events = nullptr;
  std::string call_id;  // the model's tool-call id (ToolOutputDelta's call_id)
  // Firing it abandons the call. Null: not watched.
  const agent::CancelToken* cancel = nullptr;
  // Set only by the permission gate, when this command call was a red line or a question the
  // user answered: the command process then gets the stored user token as QV_USER_TOKEN. The
  // tool never decides this from the command text, and never logs the token.
  bool user_token_allowed = false;
};

class ToolExecutor {
 public:
  virtual ~ToolExecutor() = default;
  // Runs the named built-in tool; "bash" runs without live output.
  virtual ToolResult execute(std::string_view name, std::string_view arguments, const ToolCallContext& ctx) = 0;
  // As execute, but "bash" (exactly) sends each output line as it comes on ctx.events.
  virtual ToolResult execute_streaming(std::string_view name, std::string_view arguments,
                                       const ToolCallContext& ctx) = 0;
};

// The one implementation: the built-in tool bodies.
std::shared_ptr<ToolExecutor> make_builtin_executor();

}  // namespace orv::tools
