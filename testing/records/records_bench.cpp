// Throughput of append_event, against its statements prepared per call, and append latency
// under wal_autocheckpoint settings. Search and session deletion at scale: records_search_bench.
// Run: build/testing/records/records_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "orv/uuid.hpp"
#include "records/agent_db.hpp"

namespace {

using namespace orv::records;

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "orv-records-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) std::abort();
  return pattern;
}

struct BenchDir {
  std::filesystem::path path = make_temp_dir();
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};
BenchDir& bench_dir() {
  static BenchDir dir;
  return dir;
}

void BM_AppendEvent(benchmark::State& state) {
  const auto folder = bench_dir().path / ("append-" + std::to_string(state.thread_index()));
  std::filesystem::create_directories(folder);
  auto store = open_event_store(folder / "agent.db");
  if (!store) {
    state.SkipWithError(store.error().c_str());
    return;
  }
  const std::string data = R"({"content":"a streamed piece of answer text of typical length, forty-odd bytes"})";
  for (auto _ : state) {
    auto r = (*store)->append_event("bench-session", "turn", "text", data);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendEvent)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The database part of append_event alone (a session id that names no transcript file), and
// its peer: the same three statements prepared afresh on every call, as before the cache. Both
// write random UUIDs as event ids, so both pay the same index cost for them.
void BM_AppendEventRowsOnly(benchmark::State& state) {
  const auto folder = bench_dir().path / "append-rows";
  std::filesystem::create_directories(folder);
  auto store = *open_event_store(folder / "agent.db");
  const std::string data = R"({"content":"a streamed piece of answer text of typical length, forty-odd bytes"})";
  for (auto _ : state) (void)store->append_event("bench:session", "turn", "text", data);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendEventRowsOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AppendEventRowsPreparedPerCallPeer(benchmark::State& state) {
  const auto folder = bench_dir().path / "append-rows-peer";
  std::filesystem::create_directories(folder);
  auto store = *open_event_store(folder / "agent.db");
  const std::string data = R"({"content":"a streamed piece of answer text of typical length, forty-odd bytes"})";
  for (auto _ : state) {
    (void)store->locked([&](sql::Database& db) -> orv::Result<void> {
      auto seq = sql::query_int(db, "SELECT COALESCE(MAX(seq), 0) + 1 FROM event WHERE session_id = ?1", "bench:session");
      auto st = db.prepare("INSERT INTO event (id, session_id, seq, turn_id, type, data, created_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      (void)st->bind(1, orv::new_uuid_v4());
      (void)st->bind(2, "bench:session");
      (void)st->bind(3, *seq);
      (void)st->bind(4, "turn");
      (void)st->bind(5, "text");
      (void)st->bind(6, data);
      (void)st->bind(7, std::int64_t{1});
      (void)st->run();
      auto touch = db.prepare("UPDATE session SET updated_at = ?1 WHERE id = ?2");
      (void)touch->bind(1, std::int64_t{1});
      (void)touch->bind(2, "bench:session");
      return touch->run();
    });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendEventRowsPreparedPerCallPeer)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Append latency under one wal_autocheckpoint setting (pages; 1000 is SQLite's default): a
// checkpoint runs inside the append that crosses the limit, so the tail shows its pause.
void BM_AppendEventCheckpoint(benchmark::State& state) {
  const auto folder = bench_dir().path / ("append-ckpt-" + std::to_string(state.range(0)));
  std::filesystem::create_directories(folder);
  auto store = *open_event_store(folder / "agent.db");
  (void)store->locked([&](sql::Database& db) {
    return db.exec("PRAGMA wal_autocheckpoint=" + std::to_string(state.range(0)));
  });
  // Events of streamed text are up to 1,500 bytes.
  const std::string data = R"({"content":")" + std::string(1400, 'x') + R"("})";
  std::vector<double> us;
  us.reserve(200'000);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)store->append_event("bench:session", "turn", "text", data);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["p999_us"] = us[us.size() * 999 / 1000];
    state.counters["max_us"] = us.back();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendEventCheckpoint)->Arg(1000)->Arg(4000)->Arg(16000)->Iterations(60'000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
