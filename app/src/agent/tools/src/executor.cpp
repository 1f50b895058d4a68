#include "tools/executor.hpp"

#include "args.hpp"
#include "file_tools.hpp"
#include "tools/builtins.hpp"

namespace orv::tools {

namespace {

class BuiltinExecutor final : public ToolExecutor {
 public:
  explicit BuiltinExecutor(BuiltinOptions options) : options_(std::move(options)) {}

  ToolResult execute(std::string_view name, std::string_view arguments, const ToolCallContext& ctx) override {
    return run_builtin(name, arguments, ctx, options_);
  }

  ToolResult execute_streaming(std::string_view name, std::string_view arguments,
                               const ToolCallContext& ctx) override {
    if (name == "bash") return run_command(arguments, ctx, options_);
    return run_builtin(name, arguments, ctx, options_);
  }

 private:
  BuiltinOptions options_;
};

}  // namespace

ToolResult run_builtin(std::string_view name, std::string_view arguments, const ToolCallContext& ctx,
                       const BuiltinOptions& options) {
  using namespace detail;
  if (name == "read") return read_tool(parse_arguments(arguments), ctx);
  if (name == "write") return write_tool(parse_arguments(arguments), ctx);
  if (name == "edit") return edit_tool(parse_arguments(arguments), ctx);
  if (name == "bash") return command_tool(parse_arguments(arguments), ctx, options, false);
  if (name == "webfetch") return webfetch_tool(parse_arguments(arguments), ctx, options);
  if (name == "image_gen") return image_gen_tool(parse_arguments(arguments), ctx, options);
  if (name == "ocr") return ocr_tool(parse_arguments(arguments), ctx, options);
  return orv::fail("未知工具: " + std::string(name));
}

ToolResult run_command(std::string_view arguments, const ToolCallContext& ctx, const BuiltinOptions& options) {
  return detail::command_tool(detail::parse_arguments(arguments), ctx, options, true);
}

std::shared_ptr<ToolExecutor> make_builtin_executor(BuiltinOptions options) {
  return std::make_shared<BuiltinExecutor>(std::move(options));
}

std::shared_ptr<ToolExecutor> make_builtin_executor() { return make_builtin_executor(BuiltinOptions{}); }

}  // namespace orv::tools
