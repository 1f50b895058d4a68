// Tool-call round trip over standard streams: our client against the npm SDK's own client
// (sdk_call_bench.mjs), both calling the "echo" tool of the same server
// (@modelcontextprotocol/server-everything, stdio) in the same run. Prints p50 and p99 of each.
//
//   build/testing/mcp/mcp_call_bench [calls]      (default 3000)

#include "mcp/records.hpp"
#include "mcp/tool_call.hpp"
#include "bench_peer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::stoi(argv[1]) : 3000;
  const std::string server = ORV_SOURCE_DIR "/testing/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

  orv::mcp::McpManager manager;
  if (auto started = manager.start_server("ev", {{"node", server, "stdio"}}); !started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
    return 1;
  }
  for (int i = 0; i < 200; ++i) (void)orv::mcp::call_tool(manager, "ev_echo", R"({"message":"warm"})");
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    const std::string args = R"({"message":"call )" + std::to_string(i) + "\"}";
    const auto start = std::chrono::steady_clock::now();
    auto r = orv::mcp::call_tool(manager, "ev_echo", args);
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!r) {
      std::fprintf(stderr, "call failed: %s\n", r.error().c_str());
      return 1;
    }
  }
  manager.shutdown_all_servers();
  std::sort(times.begin(), times.end());
  auto at = [&](double q) { return times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))]; };
  std::printf("orv::mcp client   calls=%d p50=%.1f us p99=%.1f us\n", calls, at(0.5), at(0.99));

  const std::string peer = orv::mcp::bench::run_sdk_peer({"node", ORV_SOURCE_DIR "/testing/mcp/sdk_call_bench.mjs", std::to_string(calls), "node", server, "stdio"});
  std::printf("npm SDK client    %s", peer.c_str());
  return 0;
}
