// The client side of the protocol's conformance suite (@modelcontextprotocol/conformance): connects
// to the server URL given as the last argument with our remote connection, lists the tools and
// calls each once. Logs go to standard error. Exit status 0 when the handshake succeeded.
//
//   node testing/node_modules/@modelcontextprotocol/conformance/dist/index.js client
//        --command build/testing/mcp/mcp_conformance_client --scenario tools_call

#include "mcp/records.hpp"
#include "mcp/remote.hpp"
#include "mcp/tool_call.hpp"
#include "orv/log.hpp"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <server url>\n", argv[0]);
    return 2;
  }
  orv::log::install_console_logging(orv::log::Level::debug);
  const std::string url = argv[argc - 1];
  orv::mcp::McpManager manager;
  auto server = orv::mcp::connect_remote_server("conformance", url, {}, manager.options());
  if (!server) {
    std::fprintf(stderr, "connect failed: %s\n", server.error().c_str());
    return 1;
  }
  auto tools = (*server)->tool_list();
  manager.register_server("conformance", std::move(*server));
  for (const auto& tool : tools) {
    // The suite's tools take two numbers; other tools get an empty object.
    const std::string args = tool.name == "add_numbers" ? R"({"a":5,"b":3})" : "{}";
    auto result = orv::mcp::call_tool(manager, "conformance_" + tool.name, args);
    std::fprintf(stderr, "%s: %s\n", tool.name.c_str(), result ? result->c_str() : result.error().c_str());
  }
  return 0;
}
