#pragma once
// Tool calls: the model's "<server>_<tool>" call becomes one tools/call on that server. When the
// error shows that a standard-stream server's process died, the server is restarted in place
// (same name, same launch command) and the call tried once more.

#include "mcp/records.hpp"
#include "orv/result.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace orv::mcp {

class CallControl;

// The result text of the call, or an error text. Holds the server's own lock for the whole call.
// With a control the call ends as soon as it fires (a running request is cancelled on the server,
// "MCP 调用 tools/call 已取消") and never waits past its deadline, the wait for the server's lock
// (another call running) included.
Result<std::string> call_tool(McpManager& manager, std::string_view tool_name, std::string_view arguments,
                              const CallControl* control = nullptr);

// One tools/call on a server whose lock the caller holds. A result the server marks with
// "isError": true comes back as an error carrying its text.
Result<std::string> build_tools_call(McpServer& server, std::string_view tool, std::string_view arguments,
                                     const CallControl* control = nullptr);

// The text items of a result's "content" joined by line feeds; the compact JSON of the whole
// result when it has no "content" array. A non-empty "content" without any text item gives
// `left_out_note` instead of an empty text.
std::string flatten_tool_result(const nlohmann::json& result);

// "（工具结果没有文本内容，以下内容未转交：image image/png; resource application/gzip file:///x）":
// each item's type, MIME type and URI (at most twenty items, each URI cut to 200 bytes).
std::string left_out_note(const nlohmann::json& content);

// True for the errors that mean the server's process is gone.
bool is_dead_process_sign(std::string_view error);

}  // namespace orv::mcp
