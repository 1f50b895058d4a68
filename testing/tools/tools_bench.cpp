// read and edit on a 100 MB text file, side by side with `cat` and `sed -i` on the same file.
// Every operation runs in a child process of its own, so its wall time and its peak memory
// (maximum resident set, counter "peak_rss_KiB") are measured the same way for ours and the peers.
//
//   build/testing/tools/tools_bench [--benchmark_filter=...]
// The file goes to $TMPDIR (default /tmp) and is removed at the end.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "../common/child_run.hpp"
#include "tools/builtins.hpp"

namespace {

using nlohmann::json;
using orv::testing::exec_shell;
using orv::testing::in_child;

struct BigFile {
  std::string path;
  std::size_t lines = 0;
  BigFile() {
    const char* base = std::getenv("TMPDIR");
    path = std::string(base && *base ? base : "/tmp") + "/orv-tools-bench-" + std::to_string(::getpid()) + ".txt";
    std::string block;
    for (int i = 0; i < 1000; ++i) {
      block += "line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog 0123456789 éè 中文\n";
    }
    std::ofstream out(path, std::ios::binary);
    std::size_t size = 0;
    while (size + block.size() <= (100u << 20)) {
      out << block;
      size += block.size();
      lines += 1000;
    }
    out << "UNIQUE-MARKER-A\n";
    ++lines;
  }
  ~BigFile() { std::remove(path.c_str()); }
};

BigFile& big_file() {
  static BigFile f;
  return f;
}

int run_tool(const char* name, const json& args) {
  auto r = orv::tools::run_builtin(name, args.dump(), {});
  return r ? 0 : 1;
}

// `work(i)` is the i-th iteration's operation (it runs in the child, so it cannot count itself).
void report(benchmark::State& state, const std::function<int(int)>& work) {
  long peak = 0;
  int i = 0;
  for (auto _ : state) {
    const int round = i++;
    auto [secs, rss] = in_child([&] { return work(round); });
    state.SetIterationTime(secs);
    peak = std::max(peak, rss);
  }
  state.counters["peak_rss_KiB"] = static_cast<double>(peak);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (100 << 20));
}

// The whole file through read (to its last line, every line checked as UTF-8) vs cat.
void BM_Read_WholeFile_Ours(benchmark::State& state) {
  auto& f = big_file();
  report(state, [&](int) { return run_tool("read", {{"path", f.path}, {"offset", f.lines - 1}}); });
}
void BM_Read_WholeFile_Cat(benchmark::State& state) {
  auto& f = big_file();
  report(state, [&](int) { return exec_shell("cat '" + f.path + "' > /dev/null"); });
}
// The first window only (what a plain read shows).
void BM_Read_FirstWindow_Ours(benchmark::State& state) {
  auto& f = big_file();
  report(state, [&](int) { return run_tool("read", {{"path", f.path}}); });
}

// One unique replacement near the end of the file, written back to disk, vs sed -i.
void BM_Edit_Ours(benchmark::State& state) {
  auto& f = big_file();
  // Each iteration swaps the marker, so every edit finds exactly one match.
  report(state, [&](int round) {
    const bool even = round % 2 == 0;
    return run_tool("edit", {{"path", f.path},
                             {"old_string", even ? "UNIQUE-MARKER-A" : "UNIQUE-MARKER-B"},
                             {"new_string", even ? "UNIQUE-MARKER-B" : "UNIQUE-MARKER-A"}});
  });
}
void BM_Edit_SedInPlace(benchmark::State& state) {
  auto& f = big_file();
  report(state, [&](int round) {
    const bool even = round % 2 == 0;
    return exec_shell(std::string("sed -i 's/UNIQUE-MARKER-") + (even ? "A/UNIQUE-MARKER-B" : "B/UNIQUE-MARKER-A") +
                     "/' '" + f.path + "'");
  });
}

}  // namespace

BENCHMARK(BM_Read_WholeFile_Ours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Read_WholeFile_Cat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Read_FirstWindow_Ours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Edit_Ours)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);
BENCHMARK(BM_Edit_SedInPlace)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

BENCHMARK_MAIN();
