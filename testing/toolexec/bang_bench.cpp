// The direct shell command on 400 MB of output (`head -c` of /dev/zero), side by side with
// `head -c` reading the same output into /dev/null. Each run is a child process of its own, so its
// wall time and its peak memory (counter "peak_rss_KiB": the largest resident set among the child
// and the commands it started) are measured the same way for ours and the peer.
//
//   build/testing/toolexec/toolexec_bang_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "../common/child_run.hpp"
#include "toolexec/bang.hpp"

namespace {

constexpr long long kOutputBytes = 400'000'000;
const std::string kProducer = "head -c " + std::to_string(kOutputBytes) + " /dev/zero";

void report(benchmark::State& state, const std::function<int()>& work) {
  long peak = 0;
  for (auto _ : state) {
    auto [secs, rss] = orv::testing::in_child(work);
    state.SetIterationTime(secs);
    peak = std::max(peak, rss);
  }
  state.counters["peak_rss_KiB"] = static_cast<double>(peak);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kOutputBytes);
}

void BM_BangCommand_Ours(benchmark::State& state) {
  report(state, [] {
    orv::toolexec::BangOptions options;
    options.env.lookup = orv::toolexec::process_env_lookup();
    const std::string work = std::filesystem::temp_directory_path().string();
    auto r = orv::toolexec::run_bang_command(orv::toolexec::BangArgs{kProducer, work, "auto", true}, options);
    return r && (*r)["exit_code"] == 0 ? 0 : 1;
  });
}

void BM_BangCommand_HeadIntoDevNull(benchmark::State& state) {
  report(state, [] { return orv::testing::exec_shell(kProducer + " | head -c " + std::to_string(kOutputBytes) + " > /dev/null"); });
}

}  // namespace

BENCHMARK(BM_BangCommand_Ours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BangCommand_HeadIntoDevNull)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
