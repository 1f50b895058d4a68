// Retention purge at its exact boundaries (fake clock), orphan transcripts, and session deletion.

#include <gtest/gtest.h>

#include <thread>

#include "orv/log.hpp"
#include "records/retention.hpp"
#include "store_fixture.hpp"

namespace {

using namespace orv::records;
using orv::records::test_support::StoreTest;

// Moves the fixture's clock to write sessions of chosen ages, runs the purge or a session
// deletion, then checks what is left in the database, in the transcript folder and in the captured
// log. `fill_session` creates the data and leaves the clock at that session's time, so a test that
// purges old data sets `now_` back to `kNow` first. `rows_of` adds up what a session still owns,
// and `log_lines` empties the log as it reads it. The last two tests cover a store whose lock has
// been broken and a purge running on its own thread beside writes.
constexpr std::int64_t kNow = 1'800'000'000'000;

class RetentionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The base set-up has already run here, so anything it logs does not reach `log_`.
    orv::log::install({orv::log::Level::info,
                       {orv::log::make_callback_sink([this](orv::log::Level, std::string_view, std::string_view m) {
                         // The retention thread can log while the test thread is running, so
                         // appends and reads of `log_` take the same mutex.
                         std::lock_guard g(log_mutex_);
                         log_.emplace_back(m);
                       })}});
  }
  // The sink captures `this`, so it has to be removed before the fixture is destroyed.
  void TearDown() override { orv::log::uninstall(); }

  // A session with one message of each indexed kind, a feedback, a to-do, a verify report,
  // anchors and usage rows, all stamped `at`, and one event (with its transcript).
  void fill_session(const std::string& id, std::int64_t at) {
    // Store calls take their time from this clock, while the SQL inserts below write `at`
    // themselves; both must agree for a session to have one age.
    now_ = at;
    ASSERT_TRUE(store().create_session_row(id, std::nullopt, "agent", std::nullopt));
    ASSERT_TRUE(store().append_event(id, "t", "text", "{}"));
    ASSERT_TRUE(store().persist_message(MessageRow{id + "-m", id, "user", "hello " + id, {}, {}, {}}));
    const auto a = std::to_string(at);
    exec("INSERT INTO feedback (id, message_id, session_id, rating, created_at) VALUES ('fb-" + id + "', '" + id +
         "-m', '" + id + "', 'up', " + a + ")");
    exec("INSERT INTO todo VALUES ('" + id + "', 'x', 'open', 0)");
    exec("INSERT INTO verify_report VALUES ('" + id + "-m', '" + id + "', '{}', NULL, " + a + ")");
    exec("INSERT INTO recovery_anchor VALUES ('an-" + id + "', '" + id + "', 't', 'c', 'bash', 1, " + a + ")");
    exec("INSERT INTO turn_usage (id, session_id, status, started_at) VALUES ('tu-" + id + "', '" + id + "', 'completed', " + a + ")");
    exec("INSERT INTO model_usage (id, turn_id, session_id, status, started_at) VALUES ('mu-" + id + "', 't', '" + id + "', 'completed', " + a + ")");
    exec("INSERT INTO tool_usage (id, turn_id, session_id, tool_name, status, started_at) VALUES ('tl-" + id + "', 't', '" + id + "', 'bash', 'completed', " + a + ")");
  }
  // A session fresh from `fill_session` gives 10: one row in each of the eight tables plus one in
  // each full-text table. The session row and verify_report are left out, because reports outlive
  // their session and would keep the total above zero after a deletion.
  std::int64_t rows_of(const std::string& id) {
    std::int64_t total = 0;
    for (const char* t : {"event", "message", "recovery_anchor", "turn_usage", "model_usage", "tool_usage", "feedback", "todo"})
      total += count(std::string("SELECT COUNT(*) FROM ") + t + " WHERE session_id = '" + id + "'");
    total += count("SELECT COUNT(*) FROM message_fts WHERE session_id = '" + id + "'");
    total += count("SELECT COUNT(*) FROM message_fts_cjk WHERE session_id = '" + id + "'");
    return total;
  }
  std::vector<std::string> log_lines() {
    std::lock_guard g(log_mutex_);
    // Taking the lines out lets a second call show only what was logged since the first.
    return std::exchange(log_, {});
  }

  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(RetentionTest, SessionAndRowBoundariesAreStrict) {
  fill_session("exact60", kNow - kSessionRetentionMs);
  // One millisecond past the limit is the smallest age that expires a session; `exact60`, right on
  // the limit, stays.
  fill_session("older60", kNow - kSessionRetentionMs - 1);
  // Past the event limit but inside the session limit, so only its event-type rows go. The LL
  // suffix matters: 59 * 86,400,000 is 5,097,600,000, too large for a 32-bit int.
  fill_session("idle59", kNow - 59LL * 86'400'000);
  fill_session("exact14", kNow - kEventRetentionMs);
  // Without this check, the later test that the transcript is gone would also pass if it had never
  // been written.
  ASSERT_TRUE(std::filesystem::exists(transcripts() / "older60.jsonl"));
  now_ = kNow;

  const auto counts = purge_retention(store());
  // Rows removed along with `older60` are not part of `counts.rows`; its five event-type rows
  // would otherwise make that total 15 instead of 10.
  EXPECT_EQ(counts.sessions, 1);
  // exact60 and idle59 each lose their event, anchor and three usage rows; exact14 keeps all.
  EXPECT_EQ(counts.rows, 10);

  EXPECT_EQ(count("SELECT COUNT(*) FROM session WHERE id = 'older60'"), 0);
  EXPECT_EQ(rows_of("older60"), 0);
  EXPECT_FALSE(std::filesystem::exists(transcripts() / "older60.jsonl"));
  // The report survives although its session and message are gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM verify_report WHERE session_id = 'older60'"), 1);

  EXPECT_EQ(count("SELECT COUNT(*) FROM session WHERE id IN ('exact60', 'idle59', 'exact14')"), 3);
  for (const std::string id : {"exact60", "idle59"}) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM event WHERE session_id = '" + id + "'"), 0) << id;
    EXPECT_EQ(count("SELECT COUNT(*) FROM recovery_anchor WHERE session_id = '" + id + "'"), 0) << id;
    EXPECT_EQ(count("SELECT COUNT(*) FROM model_usage WHERE session_id = '" + id + "'"), 0) << id;
    // Messages, their search rows, ratings and to-dos stay with the session.
    EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE session_id = '" + id + "'"), 1) << id;
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_fts WHERE session_id = '" + id + "'"), 1) << id;
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_fts_cjk WHERE session_id = '" + id + "'"), 1) << id;
    EXPECT_EQ(count("SELECT COUNT(*) FROM feedback WHERE session_id = '" + id + "'"), 1) << id;
    EXPECT_EQ(count("SELECT COUNT(*) FROM todo WHERE session_id = '" + id + "'"), 1) << id;
  }
  EXPECT_EQ(rows_of("exact14"), 10);  // event at exactly the cut-off stays
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"[agent] 留存清理完成：事件类 10 行、过期 session 1 个"}));

  // A second purge finds nothing and logs nothing.
  const auto again = purge_retention(store());
  EXPECT_EQ(again.rows + again.sessions, 0);
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(RetentionTest, OldEventsAloneAreCountedAndLogged) {
  // Five milliseconds past the event limit, yet far too young for the session itself to expire.
  now_ = kNow - kEventRetentionMs - 5;
  // Events are accepted before their session row exists.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store().append_event("s", "t", "text", "{}"));
  ASSERT_TRUE(store().create_session_row("s", std::nullopt, "a", std::nullopt));
  now_ = kNow;
  // Written at `kNow`, this is the one event that the final count expects to survive.
  ASSERT_TRUE(store().append_event("s", "t", "text", "{}"));
  const auto counts = purge_retention(store());
  EXPECT_EQ(counts.rows, 3);
  EXPECT_EQ(counts.sessions, 0);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"[agent] 留存清理完成：事件类 3 行、过期 session 0 个"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM event"), 1);
}

TEST_F(RetentionTest, OnlyOrphanJsonlFilesAreRemoved) {
  // The session row alone makes `live.jsonl` an owned transcript; no event is needed.
  ASSERT_TRUE(store().create_session_row("live", std::nullopt, "a", std::nullopt));
  // Apart from `gone.jsonl` and `live.jsonl`, each name misses the pattern in one way: upper-case
  // extension, further suffix, nothing before the extension, or no extension.
  for (const char* name : {"gone.jsonl", "live.jsonl", "gone.JSONL", "gone.jsonl.bak", ".jsonl", "noext"})
    orv::testing::write_text(transcripts() / name, "{}\n");
  // A directory is kept even though its name matches and no session has that name.
  std::filesystem::create_directories(transcripts() / "folder.jsonl");
  const auto counts = purge_retention(store());
  EXPECT_EQ(counts.transcripts, 1);
  EXPECT_FALSE(std::filesystem::exists(transcripts() / "gone.jsonl"));
  for (const char* kept : {"live.jsonl", "gone.JSONL", "gone.jsonl.bak", ".jsonl", "noext", "folder.jsonl"})
    EXPECT_TRUE(std::filesystem::exists(transcripts() / kept)) << kept;
  EXPECT_TRUE(log_lines().empty());  // transcript removals alone are not logged
}

TEST_F(RetentionTest, DeleteSessionKeepsReportsAndChildren) {
  fill_session("parent", kNow);
  ASSERT_TRUE(store().create_session_row("child", std::string("parent"), "a", std::nullopt));
  ASSERT_TRUE(delete_session_rows(store(), "parent"));
  EXPECT_EQ(rows_of("parent"), 0);
  // The remaining row is `child`: deleting a parent does not cascade to its children.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM verify_report"), 1);
  EXPECT_FALSE(std::filesystem::exists(transcripts() / "parent.jsonl"));

  // An unknown identifier succeeds and still removes a transcript of that name.
  orv::testing::write_text(transcripts() / "ghost.jsonl", "x\n");
  EXPECT_TRUE(delete_session_rows(store(), "ghost"));
  EXPECT_FALSE(std::filesystem::exists(transcripts() / "ghost.jsonl"));
  // An identifier that would leave the folder removes no file.
  orv::testing::write_text(dir_.path() / "outside.jsonl", "x\n");
  EXPECT_TRUE(delete_session_rows(store(), "../outside"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "outside.jsonl"));

  // With the table gone the deletion must return an error carrying its own prefix, not report
  // success.
  exec("DROP TABLE session");
  auto failed = delete_session_rows(store(), "child");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("删除 session 失败: ")) << failed.error();
}

TEST_F(RetentionTest, BrokenLockStopsPurgeAndDeletion) {
  fill_session("old", kNow - kSessionRetentionMs - 1);
  now_ = kNow;
  // An exception leaving the callback passes through `locked` and marks the store as poisoned, so
  // later store operations are refused.
  EXPECT_THROW(store().locked([](sql::Database&) -> orv::Result<void> { throw std::runtime_error("x"); }),
               std::runtime_error);
  const auto counts = purge_retention(store());
  // `old` is past the session limit, so zero counts mean the purge stopped, not that it had
  // nothing to do.
  EXPECT_EQ(counts.rows + counts.sessions + counts.transcripts, 0);
  EXPECT_EQ(delete_session_rows(store(), "old").error(), std::string(kPoisonedLockError));
  // The transcript stays when the rows cannot be deleted, so neither call leaves a session without
  // its file.
  EXPECT_TRUE(std::filesystem::exists(transcripts() / "old.jsonl"));
}

TEST_F(RetentionTest, RetentionThreadRunsAlongsideWrites) {
  fill_session("old", kNow - kSessionRetentionMs - 1);
  // Set before the thread starts and left alone afterwards, so the clock does not change under the
  // running purge.
  now_ = kNow;
  std::thread purge(retention_thread_main, store_);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(store().append_event("fresh", "t", "text", "{}"));
  // The counts below are only settled once the purge has finished.
  purge.join();
  EXPECT_EQ(count("SELECT COUNT(*) FROM session WHERE id = 'old'"), 0);
  // These events carry the time `kNow`, so the purge must spare them all, whichever way the two
  // threads interleave.
  EXPECT_EQ(count("SELECT COUNT(*) FROM event WHERE session_id = 'fresh'"), 100);
}

}  // namespace
