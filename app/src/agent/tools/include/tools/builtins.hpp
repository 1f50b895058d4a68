#pragma once
// The built-in tool bodies behind the executor. Each takes the model's arguments and answers
// with a success text or a failure text for the model; none throws.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tools/executor.hpp"

namespace orv::tools {

// Limits of the bodies; tests scale them down.
struct BuiltinOptions {
  std::chrono::milliseconds fetch_timeout{30'000};   // webfetch, the whole request
  std::chrono::milliseconds image_timeout{120'000};  // image_gen
  std::chrono::milliseconds ocr_timeout{60'000};     // ocr
  // After a command's process has exited, how long output still in the pipes (held open by
  // something it left running in the background) is read before the result is given.
  std::chrono::milliseconds exit_drain_grace{250};
  std::string user_agent = "Calvane/0.8";  // webfetch's User-Agent
};

// The built-ins frame: parses `arguments` (not JSON: an empty object) and runs read, write,
// edit, bash (plain form), webfetch, image_gen or ocr; any other name: "未知工具: {name}".
ToolResult run_builtin(std::string_view name, std::string_view arguments, const ToolCallContext& ctx,
                       const BuiltinOptions& options = {});

// The command tool, streaming form: each output line goes to ctx.events as it comes.
ToolResult run_command(std::string_view arguments, const ToolCallContext& ctx, const BuiltinOptions& options = {});

std::shared_ptr<ToolExecutor> make_builtin_executor(BuiltinOptions options);

}  // namespace orv::tools
