// The cost of rating one bash call: a short line, a 10 KB line, a line of 100 commands. The peer
// is glibc's wordexp(3) (WRDE_NOCMD), the system's own reader of shell words, on the same text
// (for the 100 commands: on each command's text, which it must be handed one at a time).
#include <benchmark/benchmark.h>
#include <wordexp.h>

#include <string>
#include <vector>

#include "orv/json.hpp"
#include "toolexec/exec_policy.hpp"
#include "toolexec/shell_line.hpp"

namespace {

std::string short_line() { return "git -C src diff --stat HEAD~3 -- 'docs/read me.md'"; }

std::string long_line() {
  std::string s = "cat";
  for (int i = 0; s.size() < 10 * 1024; ++i) s += " src/module_" + std::to_string(i) + "/file_" + std::to_string(i) + ".txt";
  return s;
}

std::vector<std::string> segments() {
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) out.push_back("echo step" + std::to_string(i) + " > out/log" + std::to_string(i) + ".txt");
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string s;
  for (const auto& p : parts) s += (s.empty() ? "" : "; ") + p;
  return s;
}

orv::toolexec::PolicyEnv env() {
  orv::toolexec::PolicyEnv e;
  e.vendor_host = "vendor.example";
  e.lookup = orv::toolexec::process_env_lookup();
  return e;
}

void rate(benchmark::State& state, const std::string& line) {
  const std::string args = "{\"command\":" + orv::json::quote(line) + "}";
  const auto e = env();
  const std::optional<std::string> wd = std::string("/tmp");
  for (auto _ : state) {
    benchmark::DoNotOptimize(orv::toolexec::rate_tool_call(orv::toolexec::PermissionMode::ask, "bash", args, wd, e));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void read_words(benchmark::State& state, const std::string& line) {
  for (auto _ : state) benchmark::DoNotOptimize(orv::toolexec::parse_shell_line(line));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void peer_wordexp(benchmark::State& state, const std::vector<std::string>& texts) {
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  for (auto _ : state) {
    for (const auto& t : texts) {
      wordexp_t w;
      const int rc = wordexp(t.c_str(), &w, WRDE_NOCMD);
      if (rc == 0) wordfree(&w);
      benchmark::DoNotOptimize(rc);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// wordexp refuses "<", ">" and ";" (WRDE_BADCHAR); the peer gets the words without them.
std::vector<std::string> peer_segments() {
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) out.push_back("echo step" + std::to_string(i) + " out/log" + std::to_string(i) + ".txt");
  return out;
}

}  // namespace

BENCHMARK_CAPTURE(rate, short_line, short_line());
BENCHMARK_CAPTURE(rate, line_10kb, long_line());
BENCHMARK_CAPTURE(rate, segments_100, joined(segments()));
BENCHMARK_CAPTURE(read_words, short_line, short_line());
BENCHMARK_CAPTURE(read_words, line_10kb, long_line());
BENCHMARK_CAPTURE(read_words, segments_100, joined(segments()));
BENCHMARK_CAPTURE(peer_wordexp, short_line, std::vector<std::string>{short_line()});
BENCHMARK_CAPTURE(peer_wordexp, line_10kb, std::vector<std::string>{long_line()});
BENCHMARK_CAPTURE(peer_wordexp, segments_100, peer_segments());

BENCHMARK_MAIN();
