// One 50 MB reply line: our client against the npm SDK's own client (sdk_big_reply_bench.mjs), both
// calling the "echo" tool of the same server with a 50 MB text in the same run. The server is our
// stand-in (standin_mcp_server.mjs): the npm servers built on the SDK refuse any standard-stream
// message over 10 MiB, so none of them can echo this. The SDK client gets its read buffer raised to
// take the reply (its default also stops at 10 MiB). Prints the round trip and the client
// process's peak memory (and its growth over the peak before the call) for each.
//
//   build/testing/mcp/mcp_big_reply_bench [megabytes]      (default 50)

#include "mcp/records.hpp"
#include "mcp/tool_call.hpp"
#include "bench_peer.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

long peak_rss_kb() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int megabytes = argc > 1 ? std::stoi(argv[1]) : 50;
  const std::string server = ORV_SOURCE_DIR "/testing/mcp/standin_mcp_server.mjs";

  std::string args;
  {
    const std::string message(static_cast<std::size_t>(megabytes) << 20, 'x');
    args = nlohmann::json{{"text", message}}.dump();
  }
  orv::mcp::McpManager manager;
  if (auto started = manager.start_server("ev", {{"node", server}}); !started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
    return 1;
  }
  (void)orv::mcp::call_tool(manager, "ev_echo", R"({"text":"warm"})");
  const long before = peak_rss_kb();
  const auto start = std::chrono::steady_clock::now();
  auto r = orv::mcp::call_tool(manager, "ev_echo", args);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const long peak = peak_rss_kb();
  if (!r) {
    std::fprintf(stderr, "call failed: %s\n", r.error().c_str());
    return 1;
  }
  const std::size_t reply_bytes = r->size();
  r = std::string();
  manager.shutdown_all_servers();
  std::printf("orv::mcp client   message=%d MB reply=%zu B time=%.0f ms peak_rss=%ld MB growth=%ld MB\n", megabytes,
              reply_bytes, ms, peak / 1024, (peak - before) / 1024);

  const std::string peer = orv::mcp::bench::run_sdk_peer({"node", ORV_SOURCE_DIR "/testing/mcp/sdk_big_reply_bench.mjs", std::to_string(megabytes), "node", server});
  std::printf("npm SDK client    %s", peer.c_str());
  return 0;
}
