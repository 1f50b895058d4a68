#pragma once
// webhand's MCP server: JSON-RPC 2.0 over standard streams, one message per line, protocol
// "2024-11-05", five browser tools. No state between messages, no log.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace webhand {

// The five tool records, in catalogue order.
nlohmann::json tool_catalogue();

// The reply line (without its line feed) to one input line, or empty when none is due.
std::string handle_line(std::string_view line);

// Serves requests from `in_fd` to `out_fd` until the input ends, fails or is not UTF-8.
void serve_mcp(int in_fd, int out_fd);

// The program: "webhand" or "webhand mcp" serves; anything else prints the usage and gives 2.
int webhand_main(int argc, char** argv);

}  // namespace webhand
