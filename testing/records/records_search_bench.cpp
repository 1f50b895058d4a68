// Message search and session deletion at 10^5 and 10^6 stored messages (mixed Latin and Han
// texts over 10,000 sessions): p50 and p99 per kind of query for the search with its shortcuts
// against the plain three-stage search on the same store, the plain one also without the
// created_at index (the store as it was before the index); and the deletion of one session
// against the earlier statements that scan both full-text tables by message id; and appends of
// events while searches run back to back on another thread (each search on its own read-only
// connection, and the peer holding the store's lock for the whole search, as searches did
// before), beside appends alone, in appends per second and the longest wait of one append: with
// the store's own checkpointer, and with the writer's connection checkpointing the log inside
// its commits (as the store did before), each append's wait by bucket and which slow appends
// ran a checkpoint.
// Run: build/testing/records/records_search_bench [--appends] [sizes...]   (default: 100000 1000000;
// --appends: only the appends beside searches)
// The stores are built in a temporary folder and removed at exit; the 10^6 one takes a while.

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "records/agent_db.hpp"
#include "records/retention.hpp"
#include "records/search.hpp"
#include "search_corpus.hpp"

namespace {

using namespace orv::records;
using Clock = std::chrono::steady_clock;

struct Kind {
  const char* name;
  const char* query;
};
const Kind kKinds[] = {
    {"frequent English word", "invoice"}, {"rare word", "zygote"},         {"3-char Chinese", "天气公"},
    {"2-char Chinese", "公园"},           {"3+ no match", "zebracrossing"}, {"2-char no match", "鲸鱼"},
    {"substring, not a word", "voic"},   {"Latin + Chinese", "report 报告"},
};

struct Figures {
  double p50_ms, p99_ms;
  std::size_t hits;
};

Figures measure(int runs, const std::function<std::size_t()>& once) {
  std::vector<double> ms;
  std::size_t hits = 0;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    hits = once();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], hits};
}

std::size_t run(orv::Result<std::vector<SearchHit>> (*search)(EventStore&, std::string_view, std::uint64_t),
                EventStore& store, const char* query) {
  auto r = search(store, query, kDefaultSearchLimit);
  if (!r) {
    std::fprintf(stderr, "search failed: %s\n", r.error().c_str());
    std::exit(1);
  }
  return r->size();
}

// The deletion statements before the rowid key: both full-text tables scanned by message id.
void delete_session_by_scan(EventStore& store, const std::string& session) {
  (void)store.locked([&](sql::Database& db) -> orv::Result<void> {
    for (const char* sql : {"DELETE FROM message_fts WHERE message_id IN (SELECT id FROM message WHERE session_id = ?1)",
                            "DELETE FROM message_fts_cjk WHERE message_id IN (SELECT id FROM message WHERE session_id = ?1)",
                            "DELETE FROM message WHERE session_id = ?1", "DELETE FROM session WHERE id = ?1"}) {
      auto st = db.prepare(sql);
      if (st && st->bind(1, session)) (void)st->run();
    }
    return {};
  });
}

struct AppendFigures {
  double per_second, p50_ms, p99_ms, max_ms;
  long searches;
  // Waits by bucket (upper bounds in kBucketMs, the last open); of the appends over 20 ms, how
  // many ran a checkpoint of the log inside them; the writer's checkpoints and the log's size.
  std::array<long, 8> buckets{};
  long slow = 0, slow_with_checkpoint = 0, checkpoints = 0;
  double checkpoint_ms = 0, checkpoint_max_ms = 0, wal_mib = 0;
};
constexpr std::array<double, 7> kBucketMs = {1, 2, 5, 10, 20, 50, 100};

// The writer's connection checkpointing the log itself when a commit leaves it at 1,000 pages or
// more (SQLite's automatic checkpoint, as the store did before its checkpointer), timed.
struct WriterCheckpoints {
  long runs = 0;
  double ms = 0, max_ms = 0;
  static int hook(void* self, sqlite3* db, const char* name, int pages) {
    auto& c = *static_cast<WriterCheckpoints*>(self);
    if (pages < 1000) return SQLITE_OK;
    const auto t0 = Clock::now();
    (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ++c.runs;
    c.ms += ms;
    c.max_ms = std::max(c.max_ms, ms);
    return SQLITE_OK;
  }
};

double wal_mib(EventStore& store) {
  std::error_code ec;
  const auto name = store.locked([](sql::Database& db) -> orv::Result<std::string> { return db.file_name(); });
  const auto size = std::filesystem::file_size(*name + "-wal", ec);
  return ec ? 0 : static_cast<double>(size) / (1024 * 1024);
}

// Appends events for `seconds` while `search_once` (if any) runs back to back on another thread;
// `writer` (if any) is the writer's own checkpointing, in place of the store's checkpointer. Each
// row starts from an empty log.
AppendFigures appends_beside(EventStore& store, double seconds, const std::function<void(int)>& search_once,
                             WriterCheckpoints* writer = nullptr) {
  (void)store.locked([&](sql::Database& db) -> orv::Result<void> {
    (void)db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    if (writer) sqlite3_wal_hook(db.handle(), &WriterCheckpoints::hook, writer);
    return {};
  });
  WriterCheckpoints none;
  WriterCheckpoints& clock = writer ? *writer : none;
  std::atomic<bool> stop{false};
  std::atomic<long> searches{0};
  std::thread searcher;
  if (search_once) {
    searcher = std::thread([&] {
      for (int i = 0; !stop.load(); ++i) {
        search_once(i);
        searches.fetch_add(1);
      }
    });
  }
  const std::string data = R"({"content":"a streamed piece of answer text of typical length, forty-odd bytes"})";
  std::vector<double> waits;
  AppendFigures f{};
  const auto t0 = Clock::now();
  while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
    const long runs_before = clock.runs;
    const auto a = Clock::now();
    auto r = store.append_event("bench:append", "turn", "text", data);
    if (!r) {
      std::fprintf(stderr, "append failed: %s\n", r.error().c_str());
      std::exit(1);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - a).count();
    waits.push_back(ms);
    std::size_t b = 0;
    while (b < kBucketMs.size() && ms >= kBucketMs[b]) ++b;
    ++f.buckets[b];
    if (ms > 20) {
      ++f.slow;
      if (clock.runs != runs_before) ++f.slow_with_checkpoint;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  stop.store(true);
  if (searcher.joinable()) searcher.join();
  std::sort(waits.begin(), waits.end());
  f.per_second = static_cast<double>(waits.size()) / elapsed;
  f.p50_ms = waits[waits.size() / 2];
  f.p99_ms = waits[std::min(waits.size() - 1, waits.size() * 99 / 100)];
  f.max_ms = waits.back();
  f.searches = searches.load();
  f.checkpoints = clock.runs;
  f.checkpoint_ms = clock.ms;
  f.checkpoint_max_ms = clock.max_ms;
  f.wal_mib = wal_mib(store);
  return f;
}

void bench_appends_beside_searches(EventStore& store) {
  const double seconds = 4;
  auto search = [&](int i) { (void)run(search_messages, store, kKinds[i % std::size(kKinds)].query); };
  // As before: the whole search under the store's lock.
  auto search_locked = [&](int i) {
    (void)store.locked([&](sql::Database&) -> orv::Result<void> {
      (void)run(search_messages, store, kKinds[i % std::size(kKinds)].query);
      return {};
    });
  };
  // The store's checkpointer first: the writer's own checkpoints, once set, stay.
  const auto alone = appends_beside(store, seconds, nullptr);
  const auto beside = appends_beside(store, seconds, search);
  WriterCheckpoints w1, w2, w3;
  const auto writer_alone = appends_beside(store, seconds, nullptr, &w1);
  const auto writer_beside = appends_beside(store, seconds, search, &w2);
  const auto writer_locked = appends_beside(store, seconds, search_locked, &w3);
  (void)store.locked([&](sql::Database& db) -> orv::Result<void> {
    sqlite3_wal_autocheckpoint(db.handle(), 1000);
    return {};
  });
  std::printf("%-44s %7s %7s %7s %7s %8s | %5s %6s %6s %7s | %5s %4s  %s\n", "appends", "per s", "p50 ms", "p99 ms",
              "max ms", "searches", "ckpts", "ms", "max", "wal MiB", ">20ms", "ckpt", "buckets");
  for (const auto& [name, f] :
       {std::pair{"alone", alone}, std::pair{"beside searches (own reader)", beside},
        std::pair{"writer checkpoints: alone", writer_alone},
        std::pair{"writer checkpoints: beside searches", writer_beside},
        std::pair{"writer checkpoints: searches holding the lock", writer_locked}}) {
    std::printf("%-44s %7.0f %7.3f %7.3f %7.2f %8ld | %5ld %6.0f %6.1f %7.1f | %5ld %4ld ", name, f.per_second,
                f.p50_ms, f.p99_ms, f.max_ms, f.searches, f.checkpoints, f.checkpoint_ms, f.checkpoint_max_ms,
                f.wal_mib, f.slow, f.slow_with_checkpoint);
    for (auto n : f.buckets) std::printf(" %ld", n);
    std::printf("\n");
  }
  std::printf("(ckpts: checkpoints the writer ran inside appends, their ms in all and longest; >20ms: appends over\n"
              " 20 ms, ckpt: of them with a checkpoint inside; buckets: appends under 1, 2, 5, 10, 20, 50, 100 ms\n"
              " and over; wal MiB: the log file at the end)\n");
}

void bench_size(const std::filesystem::path& dir, std::int64_t count, bool appends_only) {
  const auto folder = dir / std::to_string(count);
  std::filesystem::create_directories(folder);
  auto opened = open_event_store(folder / "agent.db");
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    std::exit(1);
  }
  auto& store = **opened;
  const auto t0 = Clock::now();
  search_corpus::fill(store, count, 10'000, 20'000);
  std::printf("\n== %lld messages (built in %.0f s) ==\n", static_cast<long long>(count),
              std::chrono::duration<double>(Clock::now() - t0).count());
  if (appends_only) {
    bench_appends_beside_searches(store);
    return;
  }
  const int runs = count >= 1'000'000 ? 25 : 60;

  std::printf("%-24s %6s | %9s %9s | %9s %9s | %9s %9s\n", "query", "hits", "ours p50", "p99", "plain p50", "p99",
              "no-index", "p99");
  std::vector<std::array<Figures, 2>> with_index;
  for (const auto& k : kKinds) {
    const auto ours = measure(runs, [&] { return run(search_messages, store, k.query); });
    const auto plain = measure(runs, [&] { return run(search_messages_plain, store, k.query); });
    with_index.push_back({ours, plain});
  }
  (void)store.locked([](sql::Database& db) { return db.exec("DROP INDEX idx_msg_created"); });
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    const auto before = measure(std::max(5, runs / 5), [&] { return run(search_messages_plain, store, kKinds[i].query); });
    const auto& [ours, plain] = with_index[i];
    std::printf("%-24s %6zu | %9.2f %9.2f | %9.2f %9.2f | %9.2f %9.2f\n", kKinds[i].name, ours.hits, ours.p50_ms,
                ours.p99_ms, plain.p50_ms, plain.p99_ms, before.p50_ms, before.p99_ms);
  }
  (void)store.locked([](sql::Database& db) { return db.exec("CREATE INDEX idx_msg_created ON message(created_at)"); });

  bench_appends_beside_searches(store);

  // Deleting one session (count / 10,000 messages each).
  int next = 0;
  const auto ours = measure(5, [&] {
    (void)delete_session_rows(store, "s" + std::to_string(next++));
    return std::size_t{0};
  });
  const auto scan = measure(5, [&] {
    delete_session_by_scan(store, "s" + std::to_string(next++));
    return std::size_t{0};
  });
  std::printf("%-24s        | %9.2f %9.2f | %9.2f %9.2f   (ms; ours | by-scan peer)\n", "delete one session",
              ours.p50_ms, ours.p99_ms, scan.p50_ms, scan.p99_ms);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::int64_t> sizes;
  bool appends_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--appends") appends_only = true;
    else sizes.push_back(std::atoll(argv[i]));
  }
  if (sizes.empty()) sizes = {100'000, 1'000'000};
  std::string pattern = (std::filesystem::temp_directory_path() / "orv-search-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  for (auto n : sizes) bench_size(pattern, n, appends_only);
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
  return 0;
}
