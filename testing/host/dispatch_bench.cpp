// The dispatcher's own cost: choosing a command by name (known, unknown, length no command
// has) and one whole call of a quick command with argument reading.
#include "host/dispatcher.hpp"
#include "host_fakes.hpp"

#include <benchmark/benchmark.h>

namespace {

using orv::host::testing::HostFixture;

void BM_LookupKnown(benchmark::State& state) {
  HostFixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.table.find("set_keep_awake_enabled"));
}
BENCHMARK(BM_LookupKnown);

void BM_LookupUnknownSameLength(benchmark::State& state) {
  HostFixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.table.find("set_keep_awake_enabLED"));
}
BENCHMARK(BM_LookupUnknownSameLength);

void BM_LookupUnknownLength(benchmark::State& state) {
  HostFixture f;
  for (auto _ : state) benchmark::DoNotOptimize(f.table.find("no_command_has_this_name_length_x"));
}
BENCHMARK(BM_LookupUnknownLength);

void BM_CallWithArguments(benchmark::State& state) {
  HostFixture f;
  const nlohmann::json args{{"online", true}};
  for (auto _ : state) benchmark::DoNotOptimize(f.call("set_remote_online", args));
}
BENCHMARK(BM_CallWithArguments);

}  // namespace

BENCHMARK_MAIN();
