/*
 * Dispatches a tool call by name to the function that carries it out, and wraps that dispatch as a
 * ToolExecutor. Arguments arrive as text and are parsed before the tool function is called, so a
 * parse failure is returned with nothing run. The executor object holds just the options, which it
 * lends to each call by reference.
 */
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
    // Bash alone takes a separate path here, ending in command_tool with its last flag true
    // instead of false; other names run exactly as in execute().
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
  // Tested before parsing, so an unknown name is reported as such even when its arguments are
  // malformed too.
  const bool known = name == "read" || name == "write" || name == "edit" || name == "bash" || name == "webfetch" ||
                     name == "image_gen" || name == "ocr";
  if (!known) return orv::fail("未知工具: " + std::string(name));
  // Arguments the exec policy could not read were rated without their values: refuse them
  // before anything runs.
  auto args = parse_arguments(arguments);
  if (!args) return orv::fail(std::move(args).error());
  if (name == "read") return read_tool(*args, ctx);
  if (name == "write") return write_tool(*args, ctx);
  if (name == "edit") return edit_tool(*args, ctx);
  if (name == "bash") return command_tool(*args, ctx, options, false);
  if (name == "webfetch") return webfetch_tool(*args, ctx, options);
  if (name == "image_gen") return image_gen_tool(*args, ctx, options);
  // Reached only for ocr, as the list above lets no other unhandled name through. A name added to
  // that list without its own branch would land here.
  return ocr_tool(*args, ctx, options);
}

ToolResult run_command(std::string_view arguments, const ToolCallContext& ctx, const BuiltinOptions& options) {
  auto args = detail::parse_arguments(arguments);
  if (!args) return orv::fail(std::move(args).error());
  return detail::command_tool(*args, ctx, options, true);
}

std::shared_ptr<ToolExecutor> make_builtin_executor(BuiltinOptions options) {
  return std::make_shared<BuiltinExecutor>(std::move(options));
}

std::shared_ptr<ToolExecutor> make_builtin_executor() { return make_builtin_executor(BuiltinOptions{}); }

}  // namespace orv::tools
