// Costs of the shared services: one log line to the file, the drive scan, JSON text.

#include "orv/json.hpp"
#include "orv/log.hpp"
#include "orv/platform.hpp"
#include "temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <benchmark/benchmark.h>

namespace {

void LogLineToFile(benchmark::State& state) {
  orv::testing::TempDir tmp;
  orv::log::FileSinkOptions options;
  options.folder = tmp.path();
  auto sink = orv::log::make_file_sink(options);
  const std::string message(100, 'm');
  for (auto _ : state) (*sink)->write({orv::log::Level::info, "app_lib::agent", message, std::chrono::system_clock::now()});
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LogLineToFile);

void FilteredLogCall(benchmark::State& state) {
  orv::log::install({orv::log::Level::info, {orv::log::make_callback_sink([](auto, auto, auto) {})}});
  for (auto _ : state) orv::log::debug("app_lib", "dropped {}", 42);
  orv::log::uninstall();
}
BENCHMARK(FilteredLogCall);

// The machine's own mount table: what every data-root resolution without a variable or pointer
// file pays.
void DriveScanOfThisMachine(benchmark::State& state) {
  class NoOverride : public orv::platform::Host {
    std::optional<std::string> env(std::string_view name) const override {
      if (name == "ORV_DRIVE_LIST") return std::nullopt;
      return Host::env(name);
    }
  } host;
  for (auto _ : state) benchmark::DoNotOptimize(host.fixed_drives());
}
BENCHMARK(DriveScanOfThisMachine);

void JsonToText(benchmark::State& state) {
  nlohmann::ordered_json v;
  for (int i = 0; i < 50; ++i) v["key" + std::to_string(i)] = {{"n", i * 0.25}, {"s", "text \"quoted\" 中文"}, {"b", true}};
  std::size_t bytes = 0;
  for (auto _ : state) bytes += orv::json::to_text(v).size();
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(JsonToText);

}  // namespace

BENCHMARK_MAIN();
