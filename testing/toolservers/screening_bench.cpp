// The proxy's own work per client line (parse, duplicate check, screening), without pipes.
#include "deskguard/screening.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Times screen_line on three fixed client lines, one call per round. DoNotOptimize keeps the
// unused result from being optimized away.
void screen(benchmark::State& state, const std::string& line) {
  for (auto _ : state) benchmark::DoNotOptimize(deskguard::screen_line(line));
}

BENCHMARK_CAPTURE(screen, allowed_type_text,
                  std::string(R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"type_text","arguments":{"text":"hello world, an ordinary sentence to type"}}})"
                              "\n"));
// A blocked request costs more than the check: the reply is built as well.
BENCHMARK_CAPTURE(screen, blocked_hotkey,
                  std::string(R"({"jsonrpc":"2.0","id":43,"method":"tools/call","params":{"name":"hotkey","arguments":{"keys":["win","l"]}}})"
                              "\n"));
// The method is not tools/call, so this row shows the cost without any key or text rule.
BENCHMARK_CAPTURE(screen, passed_tools_list, std::string(R"({"jsonrpc":"2.0","id":44,"method":"tools/list","params":{}})"
                                                         "\n"));

}  // namespace

BENCHMARK_MAIN();
