#pragma once
// Remote tool servers: an HTTP endpoint that speaks the tool-server protocol (JSON or event-stream
// replies, the "mcp-session-id" header echoed), reached through the program's one HTTP layer.

#include "mcp/records.hpp"
#include "orv/result.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orv::mcp {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Connects and completes the handshake (initialize, notifications/initialized, tools/list).
Result<std::shared_ptr<McpServer>> connect_remote_server(const std::string& name, const std::string& url,
                                                         const HeaderList& headers, const McpOptions& options);

// connect_remote_server, then registration under the name; logs the outcome.
void register_remote_server_task(const std::string& name, const std::string& url, const HeaderList& headers,
                                 McpManager& manager);

}  // namespace orv::mcp
