// Search at scale: on a generated store of mixed Latin and Han texts over many sessions, the
// search with its shortcuts returns exactly what the plain three-stage search returns, for every
// kind of query and limit, also with the trigram table not known complete and after sessions
// were deleted; and the store's own markers (trigram completeness, rowid-keyed full-text rows).

#include <gtest/gtest.h>

#include "records/retention.hpp"
#include "records/search.hpp"
#include "search_corpus.hpp"
#include "store_fixture.hpp"

namespace {

using namespace orv::records;
using orv::records::test_support::StoreTest;

class SearchScaleTest : public StoreTest {
 protected:
  std::int64_t value(const std::string& sql) { return count(sql); }

  void expect_same_as_plain(const std::string& label) {
    const std::vector<std::string> queries = {
        "invoice",        // frequent word
        "INVOICE",        // its other case (LIKE ignores ASCII case)
        "zygote",         // rare word
        "天气公",         // 3-character Chinese
        "公园",           // 2-character Chinese
        "zebracrossing",  // 3+ characters, no match
        "鲸鱼",           // 2 characters, no match
        "voic",           // a substring that is not a word
        "report 报告",    // Latin and Chinese mixed
        "t 天",           // across a word end
        "   ",            // blank (blank messages have no full-text rows)
        "a",              // one character
        "50%",            // LIKE's own characters
        "_",
        "\"",             // a double quote, inside the trigram phrase
        "invoice\xff",    // invalid UTF-8
    };
    for (const auto& q : queries)
      for (std::uint64_t limit : {1ULL, 7ULL, 50ULL, 400ULL, 5000ULL}) {
        auto fast = search_messages(store(), q, limit);
        auto plain = search_messages_plain(store(), q, limit);
        ASSERT_TRUE(fast.has_value()) << q << ": " << fast.error();
        ASSERT_TRUE(plain.has_value()) << q << ": " << plain.error();
        ASSERT_EQ(fast->size(), plain->size()) << label << " / " << q << " / " << limit;
        EXPECT_TRUE(*fast == *plain) << label << " / " << q << " / " << limit;
      }
  }
};

TEST_F(SearchScaleTest, ShortcutsReturnWhatThePlainSearchReturns) {
  // More rows than the substring stage scans in full, so both of its parts run.
  search_corpus::fill(store(), 12'000, 300, 1500);
  ASSERT_EQ(value("SELECT value FROM store_marker WHERE name = 'trigram_complete'"), 1);
  expect_same_as_plain("complete");

  for (int s = 0; s < 300; s += 37) ASSERT_TRUE(delete_session_rows(store(), "s" + std::to_string(s)));
  expect_same_as_plain("after deletions");

  exec("UPDATE store_marker SET value = 0 WHERE name = 'trigram_complete'");
  expect_same_as_plain("trigram not known complete");
}

TEST_F(SearchScaleTest, AFailedTrigramRowClearsTheCompletenessMarker) {
  ASSERT_TRUE(store().create_session_row("s", std::nullopt, "general", std::nullopt));
  ASSERT_TRUE(store().persist_message(MessageRow{"a", "s", "user", "第一条消息", {}, {}, {}}));
  EXPECT_EQ(value("SELECT value FROM store_marker WHERE name = 'trigram_complete'"), 1);
  EXPECT_EQ(value("SELECT rowid FROM message_fts_cjk WHERE message_id = 'a'"),
            value("SELECT rowid FROM message WHERE id = 'a'"));
  // The next message's trigram row cannot be written (its rowid is taken).
  exec("INSERT INTO message_fts_cjk (rowid, content, session_id, message_id) "
       "VALUES ((SELECT MAX(rowid) + 1 FROM message), 'x', 's', 'other')");
  ASSERT_TRUE(store().persist_message(MessageRow{"b", "s", "user", "第二条消息", {}, {}, {}}));
  EXPECT_EQ(value("SELECT value FROM store_marker WHERE name = 'trigram_complete'"), 0);
  EXPECT_EQ(value("SELECT COUNT(*) FROM message_fts WHERE message_id = 'b'"), 1);
}

// Deleting a session removes its full-text rows, by rowid for rows keyed so and by message id
// for rows from before that key, and nothing of other sessions.
TEST_F(SearchScaleTest, DeletingASessionRemovesExactlyItsFullTextRows) {
  for (const auto* marker : {"keyed", "older"}) {
    SCOPED_TRACE(marker);
    reopen();
    exec("DELETE FROM message; DELETE FROM message_fts; DELETE FROM message_fts_cjk; DELETE FROM session;");
    for (const auto* s : {"s1", "s2"}) ASSERT_TRUE(store().create_session_row(s, std::nullopt, "general", std::nullopt));
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(store().persist_message(MessageRow{std::string(i % 2 ? "s1-" : "s2-") + std::to_string(i),
                                                     i % 2 ? "s1" : "s2", "user", "内容 text " + std::to_string(i),
                                                     {}, {}, {}}));
    if (std::string(marker) == "older") {
      // Rows written before the rowid key: the store only knows them by message id.
      exec("UPDATE store_marker SET value = 1000000 WHERE name = 'fts_rowid_from'");
    }
    ASSERT_TRUE(delete_session_rows(store(), "s1"));
    for (const auto* t : {"message_fts", "message_fts_cjk"}) {
      EXPECT_EQ(value(std::string("SELECT COUNT(*) FROM ") + t + " WHERE session_id = 's1'"), 0) << t;
      EXPECT_EQ(value(std::string("SELECT COUNT(*) FROM ") + t + " WHERE session_id = 's2'"), 10) << t;
    }
  }
}

}  // namespace
