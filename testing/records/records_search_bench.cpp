// Message search and session deletion at 10^5 and 10^6 stored messages (mixed Latin and Han
// texts over 10,000 sessions): p50 and p99 per kind of query for the search with its shortcuts
// against the plain three-stage search on the same store, the plain one also without the
// created_at index (the store as it was before the index); and the deletion of one session
// against the earlier statements that scan both full-text tables by message id; and appends of
// events while searches run back to back on another thread (each search on its own read-only
// connection, and the peer holding the store's lock for the whole search, as searches did
// before), beside appends alone, in appends per second and the longest wait of one append.
// Run: build/testing/records/records_search_bench [sizes...]   (default: 100000 1000000)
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
};

// Appends events for `seconds` while `search_once` (if any) runs back to back on another thread.
AppendFigures appends_beside(EventStore& store, double seconds, const std::function<void(int)>& search_once) {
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
  const auto t0 = Clock::now();
  while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
    const auto a = Clock::now();
    auto r = store.append_event("bench:append", "turn", "text", data);
    if (!r) {
      std::fprintf(stderr, "append failed: %s\n", r.error().c_str());
      std::exit(1);
    }
    waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  stop.store(true);
  if (searcher.joinable()) searcher.join();
  std::sort(waits.begin(), waits.end());
  return {static_cast<double>(waits.size()) / elapsed, waits[waits.size() / 2],
          waits[std::min(waits.size() - 1, waits.size() * 99 / 100)], waits.back(), searches.load()};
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
  const auto alone = appends_beside(store, seconds, nullptr);
  const auto beside = appends_beside(store, seconds, search);
  const auto locked = appends_beside(store, seconds, search_locked);
  std::printf("%-34s %10s %9s %9s %9s %9s\n", "appends", "per s", "p50 ms", "p99 ms", "max ms", "searches");
  for (const auto& [name, f] : {std::pair{"alone", alone}, std::pair{"beside searches (own reader)", beside},
                                std::pair{"beside searches holding the lock", locked}}) {
    std::printf("%-34s %10.0f %9.3f %9.3f %9.2f %9ld\n", name, f.per_second, f.p50_ms, f.p99_ms, f.max_ms, f.searches);
  }
}

void bench_size(const std::filesystem::path& dir, std::int64_t count) {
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
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoll(argv[i]));
  if (sizes.empty()) sizes = {100'000, 1'000'000};
  std::string pattern = (std::filesystem::temp_directory_path() / "orv-search-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  for (auto n : sizes) bench_size(pattern, n);
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
  return 0;
}
