/*
 * Declares one function per tool body, taking the call's JSON arguments and its context and giving
 * a ToolResult. The functions that reach the network also take BuiltinOptions, which is where they
 * find their time limits and, for webfetch, the user agent.
 */
#pragma once
// The bodies of the built-in tools (private to agent_tools).

#include <nlohmann/json.hpp>

#include "tools/builtins.hpp"

namespace orv::tools::detail {

ToolResult read_tool(const nlohmann::json& args, const ToolCallContext& ctx);
ToolResult write_tool(const nlohmann::json& args, const ToolCallContext& ctx);
ToolResult edit_tool(const nlohmann::json& args, const ToolCallContext& ctx);
ToolResult command_tool(const nlohmann::json& args, const ToolCallContext& ctx, const BuiltinOptions& options,
                        bool streaming);
ToolResult webfetch_tool(const nlohmann::json& args, const ToolCallContext& ctx, const BuiltinOptions& options);
ToolResult image_gen_tool(const nlohmann::json& args, const ToolCallContext& ctx, const BuiltinOptions& options);
ToolResult ocr_tool(const nlohmann::json& args, const ToolCallContext& ctx, const BuiltinOptions& options);

}  // namespace orv::tools::detail
