// Throughput of append_event and latency of message search at 10^5 and 10^6 stored messages.
// Run: build/testing/records/records_bench [--benchmark_filter=...]
// The search databases are built once per size in a temporary folder (the 10^6 one takes a
// while) and removed at exit.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "records/agent_db.hpp"
#include "records/search.hpp"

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
// its peer: the same three statements prepared afresh on every call, as before the cache.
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
  std::int64_t n = 0;
  for (auto _ : state) {
    (void)store->locked([&](sql::Database& db) -> orv::Result<void> {
      auto seq = sql::query_int(db, "SELECT COALESCE(MAX(seq), 0) + 1 FROM event WHERE session_id = ?1", "bench:session");
      auto st = db.prepare("INSERT INTO event (id, session_id, seq, turn_id, type, data, created_at) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      (void)st->bind(1, "e" + std::to_string(++n));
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

const char* const kWords[] = {"report", "budget", "invoice", "schedule", "meeting", "design", "contract",
                              "revenue", "customer", "shipping", "analysis", "summary", "draft", "review"};
const char* const kHan[] = {"今天", "天气", "公园", "散步", "报告", "预算", "发票", "会议", "设计", "合同",
                            "收入", "客户", "物流", "分析", "总结", "草稿", "审核", "项目"};

std::string sentence(std::mt19937& rng) {
  std::string s;
  const int words = 6 + static_cast<int>(rng() % 10);
  for (int i = 0; i < words; ++i) {
    if (rng() % 2) {
      s += kWords[rng() % std::size(kWords)];
      s += ' ';
    } else {
      s += kHan[rng() % std::size(kHan)];
    }
  }
  return s;
}

// A store holding `count` user and assistant messages across 1,000 sessions.
EventStore& search_store(std::int64_t count) {
  static std::map<std::int64_t, std::shared_ptr<EventStore>> stores;
  auto& slot = stores[count];
  if (slot) return *slot;
  const auto folder = bench_dir().path / ("search-" + std::to_string(count));
  std::filesystem::create_directories(folder);
  slot = *open_event_store(folder / "agent.db");
  std::mt19937 rng(42);
  (void)slot->locked([&](sql::Database& db) -> orv::Result<void> {
    (void)db.exec("BEGIN");
    auto msg = db.prepare(
        "INSERT INTO message (id, session_id, role, content, seq, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    auto fts = db.prepare("INSERT INTO message_fts (content, session_id, message_id) VALUES (?1, ?2, ?3)");
    auto cjk = db.prepare("INSERT INTO message_fts_cjk (content, session_id, message_id) VALUES (?1, ?2, ?3)");
    for (std::int64_t i = 0; i < count; ++i) {
      const std::string id = "m" + std::to_string(i);
      const std::string session = "s" + std::to_string(i % 1000);
      const std::string content = sentence(rng);
      (void)msg->bind(1, id);
      (void)msg->bind(2, session);
      (void)msg->bind(3, i % 2 ? "assistant" : "user");
      (void)msg->bind(4, content);
      (void)msg->bind(5, i / 1000 + 1);
      (void)msg->bind(6, 1'700'000'000'000 + i);
      (void)msg->run();
      (void)msg->reset();
      for (auto* st : {&*fts, &*cjk}) {
        (void)st->bind(1, content);
        (void)st->bind(2, session);
        (void)st->bind(3, id);
        (void)st->run();
        (void)st->reset();
      }
    }
    return db.exec("COMMIT");
  });
  return *slot;
}

void search_bench(benchmark::State& state, const char* query) {
  auto& store = search_store(state.range(0));
  std::size_t hits = 0;
  for (auto _ : state) {
    auto r = search_messages(store, query, 50);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    hits = r->size();
  }
  state.counters["hits"] = static_cast<double>(hits);
}

void BM_SearchEnglishWord(benchmark::State& state) { search_bench(state, "invoice"); }
void BM_SearchChinese3(benchmark::State& state) { search_bench(state, "天气公"); }
void BM_SearchChinese2(benchmark::State& state) { search_bench(state, "公园"); }
void BM_SearchNoMatch(benchmark::State& state) { search_bench(state, "zebracrossing"); }

BENCHMARK(BM_SearchEnglishWord)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchChinese3)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchChinese2)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchNoMatch)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
