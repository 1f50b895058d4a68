// Message search (trigram, word and substring stages), excerpts, the resumable list and the
// JSON answers of the two commands, on real database files.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <thread>
#include <nlohmann/json.hpp>

#include "records/commands.hpp"
#include "records/search.hpp"
#include "store_fixture.hpp"

namespace {

using namespace orv::records;
using orv::records::test_support::StoreTest;

class SearchTest : public StoreTest {
 protected:
  int next_ = 0;
  // Stores a message; its created_at grows with each call so "newest first" is well defined.
  std::string add(const std::string& session, const std::string& role, const std::optional<std::string>& content) {
    const std::string id = "m" + std::to_string(++next_);
    now_ = 1'700'000'000'000 + next_;
    EXPECT_TRUE(store().persist_message(MessageRow{id, session, role, content, {}, {}, {}}));
    return id;
  }
  std::vector<std::string> ids(std::string_view query, std::uint64_t limit = 50) {
    auto hits = search_messages(store(), query, limit);
    EXPECT_TRUE(hits.has_value()) << query << ": " << (hits ? "" : hits.error());
    std::vector<std::string> out;
    if (hits)
      for (const auto& h : *hits) out.push_back(h.message_id);
    return out;
  }
  using Ids = std::vector<std::string>;
};

TEST_F(SearchTest, ChineseQueriesUseTrigramFromThreeCharactersAndLikeBelow) {
  ASSERT_TRUE(store().create_session_row("s", std::nullopt, "agent-1", std::nullopt));
  const auto park = add("s", "user", "我们去公园散步吧");
  const auto weather = add("s", "assistant", "今天天气很好");
  // Change the stored text under the index: only an index stage can still find it.
  const auto indexed_only = add("s", "user", "图书馆开门时间");
  exec("UPDATE message SET content = 'rewritten' WHERE id = '" + indexed_only + "'");

  EXPECT_EQ(ids("天气很"), Ids{weather});
  EXPECT_EQ(ids("公园"), Ids{park});             // two characters: substring scan
  EXPECT_EQ(ids("图书馆"), Ids{indexed_only});   // three characters: trigram stage
  EXPECT_EQ(ids("图书"), Ids{});                 // two characters skip the trigram stage
  EXPECT_EQ(ids("公园散步吧"), Ids{park});
  EXPECT_EQ(ids("今天天 气很好"), Ids{weather});  // two phrases, both must match
  EXPECT_EQ(ids("天气 很好"), Ids{});            // two-character phrases match nothing in trigram
  // Kana and Latin-only queries never use the trigram stage.
  const auto kana = add("s", "user", "ひらがなテキスト");
  exec("UPDATE message SET content = 'x' WHERE id = '" + kana + "'");
  EXPECT_EQ(ids("ひらがな"), Ids{});

  auto hits = search_messages(store(), "天气很", 50);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0], (SearchHit{weather, "s", "assistant", "今天天气很好", "agent-1", "今天天气很好"}));
}

TEST_F(SearchTest, EnglishQueriesSpecialCharactersAndFtsOperatorsAreLiteral) {
  const auto hello = add("s", "user", "Hello wide World");
  const auto percent = add("s", "user", "I am 100% sure");
  const auto hundred = add("s", "user", "1000 percent more");
  const auto underscore = add("s", "assistant", "call read_file now");
  const auto readxfile = add("s", "assistant", "call readXfile now");
  const auto quoted = add("s", "user", R"(she said "hi there" to me)");
  const auto backslash = add("s", "user", R"(open C:\temp\x now)");
  const auto tool = add("s", "tool", "Hello from a tool");
  const auto system = add("s", "system", "Hello system");

  EXPECT_EQ(ids("world"), Ids{hello});
  EXPECT_EQ(ids("WORLD hello"), Ids{hello});
  EXPECT_EQ(ids("100%"), Ids{percent});
  EXPECT_EQ(ids("read_file"), (Ids{underscore}));
  EXPECT_EQ(ids("d_f"), Ids{underscore});
  EXPECT_EQ(ids(R"("hi there")"), Ids{quoted});  // phrase search; quotes stay in the LIKE pattern
  EXPECT_EQ(ids(R"(C:\temp)"), Ids{backslash});
  EXPECT_EQ(ids(R"(\)"), Ids{backslash});
  // FTS5 syntax in the query is neither run nor an error.
  for (const char* q : {"hello OR percent", "hello AND", "NEAR(hello world)", "hel*", "-hello", "content:hello",
                        "\"", "(", "^hello", "hello + world", "{content}: hello"}) {
    auto hits = search_messages(store(), q, 50);
    ASSERT_TRUE(hits.has_value()) << q << ": " << hits.error();
    for (const auto& h : *hits) EXPECT_NE(h.message_id, percent) << q;
  }
  // Tool and system messages are never hits.
  for (const auto& id : ids("Hello")) {
    EXPECT_NE(id, tool);
    EXPECT_NE(id, system);
  }
  (void)hundred;
  (void)readxfile;
}

TEST_F(SearchTest, StagesMergeWithoutDuplicatesAndLimitsHold) {
  const auto a = add("s", "user", "alpha beta");
  const auto b = add("s", "user", "alpha gamma");
  const auto c = add("s", "assistant", "alphabet soup");  // only the substring stage finds "alpha" here
  const auto ids_all = ids("alpha");
  ASSERT_EQ(ids_all.size(), 3u);
  EXPECT_EQ(ids_all.back(), c);  // substring hits come after the ranked ones
  EXPECT_EQ(std::set<std::string>(ids_all.begin(), ids_all.end()), (std::set<std::string>{a, b, c}));

  EXPECT_EQ(ids("alpha", 0), Ids{});
  EXPECT_EQ(ids("alpha", 2).size(), 2u);
  // A limit beyond the signed 64-bit range is clamped, not "no limit" and not an error.
  EXPECT_EQ(ids("alpha", std::numeric_limits<std::uint64_t>::max()).size(), 3u);
  EXPECT_EQ(ids("alpha", (1ULL << 63) + 5).size(), 3u);

  // Compacted messages, and messages whose index rows are gone, are still found.
  exec("UPDATE message SET compacted = 1");
  exec("DELETE FROM message_fts; DELETE FROM message_fts_cjk;");
  EXPECT_EQ(ids("alpha").size(), 3u);
}

TEST_F(SearchTest, EmptyQueryListsNewestUserAndAssistantMessages) {
  for (int i = 0; i < 5; ++i) add("s", "user", std::string(70, static_cast<char>('a' + i)));
  add("s", "tool", "tool output");
  add("s", "user", std::nullopt);
  auto hits = search_messages(store(), "", 3);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].message_id, "m5");
  EXPECT_EQ((*hits)[0].snippet, std::string(60, 'e') + "…");
  EXPECT_EQ((*hits)[0].agent_id, std::nullopt);  // no session row
  // White space alone skips the index stages and is looked for literally.
  add("s", "user", "two  spaces");
  EXPECT_EQ(ids("  "), Ids{"m8"});
}

TEST_F(SearchTest, SubstringStageFailureIsReported) {
  add("s", "user", "x");
  // A row whose id is not text cannot be read.
  exec("INSERT INTO message (id, session_id, role, content, seq, created_at) VALUES (X'6d', 's', 'user', 'zzz', 9, 9)");
  auto unreadable = search_messages(store(), "zzz", 5);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), "搜索行读取失败: Invalid column type Blob at index: 0");
  EXPECT_EQ(ids("x"), Ids{"m1"});
  exec("DROP TABLE message");
  auto r = search_messages(store(), "x", 5);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("搜索查询准备失败: ")) << r.error();
}

// A search reads beside the store's writer: a write holding the store meanwhile (a running
// turn's append) neither waits for it nor makes it wait, and it sees every commit made before it.
TEST_F(SearchTest, SearchRunsWhileTheStoreIsHeldAndSeesCommittedRows) {
  ASSERT_TRUE(store().create_session_row("s", std::nullopt, "agent-1", std::nullopt));
  add("s", "user", "budget report");
  std::promise<void> release;
  std::promise<void> holding;
  std::thread writer([&] {
    (void)store().locked([&](sql::Database& db) -> orv::Result<void> {
      // An open write transaction: not yet visible to the search.
      (void)db.exec("BEGIN; INSERT INTO message (id, session_id, role, content, seq, created_at) "
                    "VALUES ('pending', 's', 'user', 'budget pending', 99, 9999999999999)");
      holding.set_value();
      release.get_future().wait();
      return db.exec("COMMIT");
    });
  });
  holding.get_future().wait();
  auto searched = std::async(std::launch::async, [&] { return ids("budget"); });
  const auto status = searched.wait_for(std::chrono::seconds(20));
  release.set_value();
  writer.join();
  ASSERT_EQ(status, std::future_status::ready) << "the search waited for the store's lock";
  EXPECT_EQ(searched.get(), Ids{"m1"});
  EXPECT_EQ(ids("budget"), (Ids{"m1", "pending"}));
}

TEST(MakeSnippet, WindowsAndEllipses) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(static_cast<char>('0' + i % 10));
  // Make a unique 4-character match at index 50 and at index 10.
  std::string at50 = hundred;
  at50.replace(50, 4, "WXYZ");
  std::string at10 = hundred;
  at10.replace(10, 4, "WXYZ");
  const std::string e = "…";
  struct Case {
    std::string content, query, snippet;
  };
  const std::vector<Case> cases = {
      {at50, "wxyz", e + at50.substr(20, 64) + e},
      {at10, "wxyz", at10.substr(0, 44) + e},
      {hundred, "nomatch", hundred.substr(0, 60) + e},
      {hundred.substr(0, 60), "nomatch", hundred.substr(0, 60)},
      {"", "x", ""},
      {"Short Text", "", "Short Text"},
      {"ab", "abc", "ab"},
      {"今天天气很好，我们去公园散步吧", "公园", "今天天气很好，我们去公园散步吧"},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", "ΣΊΣΥΦΟΣ"},  // final sigma lower-cases to ς on both sides
      {std::string(40, 'x') + "İstanbul" + std::string(40, 'y'), "stanbul",
       e + std::string(29, 'x') + "İstanbul" + std::string(30, 'y') + e},
  };
  for (const auto& c : cases) EXPECT_EQ(make_snippet(c.content, c.query), c.snippet) << c.content << " / " << c.query;
}

TEST_F(SearchTest, ResumableListsTwentyNewestActiveSessions) {
  for (int i = 0; i < 25; ++i) {
    now_ = 1'000 + i;
    ASSERT_TRUE(store().create_session_row("s" + std::to_string(i), std::nullopt, "agent",
                                           i % 2 ? std::optional<std::string>("/w") : std::nullopt));
  }
  now_ = 5'000;
  ASSERT_TRUE(store().create_session_row("failed", std::nullopt, "agent", std::nullopt));
  ASSERT_TRUE(store().set_session_status("failed", "failed"));
  now_ = 2'000;
  ASSERT_TRUE(store().append_event("s3", "t", "text", "{}"));
  ASSERT_TRUE(store().append_event("s3", "t", "text", "{}"));

  auto list = list_resumable_sessions(store());
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->size(), 20u);
  EXPECT_EQ((*list)[0], (ResumableSession{"s3", "agent", "/w", 2'000, 2}));
  EXPECT_EQ((*list)[1], (ResumableSession{"s24", "agent", std::nullopt, 1'024, 0}));
  for (const auto& s : *list) EXPECT_NE(s.session_id, "failed");

  // A NULL agent_id from an older database is listed as null instead of failing the list.
  exec("UPDATE session SET agent_id = NULL WHERE id = 's24'");
  auto json = agent_list_resumable(store());
  ASSERT_TRUE(json.has_value()) << json.error();
  EXPECT_EQ((*json)[1].dump(), R"({"session_id":"s24","agent_id":null,"work_dir":null,"updated_at":1024,"event_count":0})");
  EXPECT_EQ(json->size(), 20u);
}

TEST_F(SearchTest, CommandAnswersAreOrderedJsonArrays) {
  ASSERT_TRUE(store().create_session_row("s", std::nullopt, "agent-9", std::nullopt));
  add("s", "user", "find me");
  auto r = agent_search_messages(store(), "find", std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->dump(),
            R"([{"message_id":"m1","session_id":"s","role":"user","content":"find me","agent_id":"agent-9","snippet":"find me"}])");
  for (int i = 0; i < 60; ++i) add("s", "user", "many " + std::to_string(i));
  EXPECT_EQ(agent_search_messages(store(), "many", std::nullopt)->size(), 50u);
  EXPECT_EQ(agent_search_messages(store(), "many", 0)->dump(), "[]");
  EXPECT_THROW(store().locked([](sql::Database&) -> orv::Result<void> { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(agent_search_messages(store(), "many", 5).error(), std::string(kPoisonedLockError));
  EXPECT_EQ(agent_list_resumable(store()).error(), std::string(kPoisonedLockError));
}

}  // namespace
