#pragma once
// A generated message store for search at scale, shared by the search equivalence test and the
// search benchmark.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "records/event_store.hpp"

namespace orv::records::search_corpus {

inline constexpr const char* kWords[] = {"report",  "budget",   "invoice",  "schedule", "meeting",
                                         "design",  "contract", "revenue",  "customer", "shipping",
                                         "analysis", "summary", "draft",    "review"};
inline constexpr const char* kHan[] = {"今天", "天气", "公园", "散步", "报告", "预算", "发票", "会议", "设计",
                                       "合同", "收入", "客户", "物流", "分析", "总结", "草稿", "审核", "项目"};

// Mixed Latin and Han text; one message in `rare_every` carries the rare word "zygote".
inline std::string sentence(std::mt19937& rng, std::int64_t i, std::int64_t rare_every) {
  std::string s;
  const int words = 6 + static_cast<int>(rng() % 10);
  for (int w = 0; w < words; ++w) {
    if (rng() % 2) {
      s += kWords[rng() % std::size(kWords)];
      s += ' ';
    } else {
      s += kHan[rng() % std::size(kHan)];
    }
  }
  if (rare_every > 0 && i % rare_every == rare_every / 2) s += " zygote";
  return s;
}

// Fills the store with `count` messages over `sessions` sessions, as persist_message writes them
// (message rows with distinct created_at, both full-text rows keyed by the message's rowid;
// tool messages and blank texts get none), in one transaction. Call it on a new store only.
inline void fill(EventStore& store, std::int64_t count, std::int64_t sessions, std::int64_t rare_every,
                 std::uint32_t seed = 42) {
  std::mt19937 rng(seed);
  (void)store.locked([&](sql::Database& db) -> orv::Result<void> {
    (void)db.exec("BEGIN");
    auto ses = db.prepare("INSERT OR IGNORE INTO session (id, agent_id, status, created_at, updated_at) "
                          "VALUES (?1, 'general', 'active', 1, 1)");
    auto msg = db.prepare(
        "INSERT INTO message (rowid, id, session_id, role, content, seq, created_at) "
        "VALUES (?7, ?1, ?2, ?3, ?4, ?5, ?6)");
    auto fts = db.prepare("INSERT INTO message_fts (rowid, content, session_id, message_id) VALUES (?4, ?1, ?2, ?3)");
    auto cjk =
        db.prepare("INSERT INTO message_fts_cjk (rowid, content, session_id, message_id) VALUES (?4, ?1, ?2, ?3)");
    for (std::int64_t s = 0; s < sessions; ++s) {
      (void)ses->bind(1, "s" + std::to_string(s));
      (void)ses->run();
      (void)ses->reset();
    }
    for (std::int64_t i = 0; i < count; ++i) {
      const std::string id = "m" + std::to_string(i);
      const std::string session = "s" + std::to_string(i % sessions);
      const bool tool = i % 7 == 3;
      const std::string content = i % 97 == 5 ? std::string("   ") : sentence(rng, i, rare_every);
      (void)msg->bind(1, id);
      (void)msg->bind(2, session);
      (void)msg->bind(3, tool ? "tool" : i % 2 ? "assistant" : "user");
      (void)msg->bind(4, content);
      (void)msg->bind(5, i / sessions + 1);
      (void)msg->bind(6, std::int64_t{1'700'000'000'000} + i);
      (void)msg->bind(7, i + 1);
      (void)msg->run();
      (void)msg->reset();
      if (tool || i % 97 == 5) continue;
      const std::int64_t rowid = i + 1;
      for (auto* st : {&*fts, &*cjk}) {
        (void)st->bind(1, content);
        (void)st->bind(2, session);
        (void)st->bind(3, id);
        (void)st->bind(4, rowid);
        (void)st->run();
        (void)st->reset();
      }
    }
    return db.exec("COMMIT");
  });
}

}  // namespace orv::records::search_corpus
