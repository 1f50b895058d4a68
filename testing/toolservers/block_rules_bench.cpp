// The block rules on 1 MiB and 4 MiB hostile lines: every check must stay linear in the length of
// its input (4 MiB takes about four times as long as 1 MiB).
#include "deskguard/block_rules.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Measures how check_text_rules and check_key_combo scale on long hostile input. repeat() fills a
// text with copies of one short unit, the two benchmark functions time a check on it, and the
// captures below name the units. Each unit runs at 1 and 4 MiB, so comparing the two times shows
// whether a check has stopped being linear.
std::string repeat(const std::string& unit, std::size_t bytes) {
  std::string out;
  // The loop adds whole units and can pass the target by almost one unit; the extra room avoids a
  // late reallocation.
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

constexpr std::size_t kMiB = 1 << 20;

void text_rules(benchmark::State& state, const std::string& unit) {
  // range(0) is the Arg value, a count of MiB. The text is built outside the timed loop.
  const std::string text = repeat(unit, static_cast<std::size_t>(state.range(0)) * kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(deskguard::check_text_rules(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void key_combo(benchmark::State& state, const std::string& unit) {
  const std::string text = repeat(unit, static_cast<std::size_t>(state.range(0)) * kMiB);
  for (auto _ : state) benchmark::DoNotOptimize(deskguard::check_key_combo(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(text_rules, plain_words, std::string("lorem ipsum dolor "))->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
// Every "curl" starts a possible match and no "|" ever follows. Searching to the end again for
// each one would be quadratic.
BENCHMARK_CAPTURE(text_rules, curl_without_bar, std::string("curl"))->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(text_rules, curl_bar_no_shell, std::string("curl|x"))->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(text_rules, sudo_no_space, std::string("sudo"))->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(text_rules, sudo_rm_nbsp, std::string("sudo rm\u00a0"))->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(text_rules, rm_without_space, std::string(";rm"))->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
// Flags without a target: each unit gets far into the rm rules before it fails.
BENCHMARK_CAPTURE(text_rules, rm_flags_no_target, std::string(" rm -rf"))->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(text_rules, interpreters, std::string(";python3;node;perl"))->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(text_rules, white_space_runs, std::string("rm \u3000\u00a0\u2003"))->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(text_rules, fork_parts, std::string(":(){ "))->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(key_combo, many_pieces, std::string("ctrl+"))->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(key_combo, separators_only, std::string("+-"))->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
// Lower-casing a capital sigma depends on whether it ends a word, so these pieces exercise
// context-dependent case mapping.
BENCHMARK_CAPTURE(key_combo, greek_sigma, std::string("\u03a3\u03a3+"))->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
// No separator at all: the whole text is a single key name.
BENCHMARK_CAPTURE(key_combo, one_long_piece, std::string("w"))->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
