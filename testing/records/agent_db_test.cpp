// agent.db layout: a new file gets the full schema, an old-schema file made with the sqlite3
// program gains the two migrated columns, a second open changes nothing, and each opening
// step reports its own failure text.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "orv/log.hpp"
#include "records/agent_db.hpp"
#include "store_fixture.hpp"

namespace {

using namespace orv::records;
using orv::testing::TempDir;

// Collects the info lines logged while it lives.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds this object's address, so the destructor must uninstall it before the members
    // go away. The lock is there because lines may be logged from any thread.
    orv::log::install({orv::log::Level::info,
                       {orv::log::make_callback_sink([this](orv::log::Level, std::string_view target, std::string_view m) {
                         std::lock_guard g(mutex_);
                         lines_.push_back(std::string(target) + " " + std::string(m));
                       })}});
  }
  ~LogCapture() { orv::log::uninstall(); }
  std::vector<std::string> take() {
    std::lock_guard g(mutex_);
    // Hands over the lines and leaves the list empty, so each take() shows only what was logged
    // since the last one.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Names of the schema objects of one type, read over the store's own connection. SQLite's internal
// entries, such as the automatic primary key indexes, are filtered out. A failed call gives an
// empty set.
std::set<std::string> names(EventStore& store, const std::string& type) {
  auto r = store.locked([&](sql::Database& db) -> orv::Result<std::set<std::string>> {
    auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
    (void)st->bind(1, type);
    std::set<std::string> out;
    while (*st->step()) out.insert(*st->column_text(0));
    return out;
  });
  return r.value_or(std::set<std::string>{});
}

// Joins the first column of all rows with "|", so two rows of 0 give "0|0". SQL nulls show as
// "NULL" and failures as "error: ...", which lets a plain string comparison report them too.
std::string query_text(EventStore& store, const std::string& sql) {
  auto r = store.locked([&](sql::Database& db) -> orv::Result<std::string> {
    auto st = db.prepare(sql);
    if (!st) return orv::fail(st.error());
    std::string out;
    while (true) {
      auto row = st->step();
      if (!row) return orv::fail(row.error());
      if (!*row) break;
      if (!out.empty()) out += "|";
      out += st->column_optional_text(0).value_or("NULL");
    }
    return out;
  });
  return r ? *r : "error: " + r.error();
}

// Builds a database with the separate sqlite3 program, so the fixture does not depend on the code
// under test. The folder must already exist, because the script is written beside the database. A
// failed ASSERT leaves only this helper, not the calling test.
void sqlite3_cli(const std::filesystem::path& db, const std::string& script) {
  const auto script_path = db.parent_path() / "fixture.sql";
  orv::testing::write_text(script_path, script);
  const std::string cmd = "sqlite3 '" + db.string() + "' < '" + script_path.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(AgentDb, NewFileGetsFullSchemaAndSecondOpenChangesNothing) {
  // Declared first and so destroyed last, after the store has let go of its files inside.
  TempDir dir;
  LogCapture log;
  const auto path = dir.path() / "agent.db";
  auto store = open_event_store(path);
  ASSERT_TRUE(store.has_value()) << store.error();
  // Even a brand-new file is expected to log both column migrations, in this order.
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "app_lib::agent::event_store [event_store] 迁移：message.compacted 列已添加",
                            "app_lib::agent::event_store [event_store] 迁移：session.compaction_summary 列已添加"}));
  const auto tables = names(**store, "table");
  // Checked by membership and not by equality, because the full-text tables bring helper tables of
  // their own that also count as tables.
  for (const char* t : {"session", "event", "recovery_anchor", "message", "todo", "message_fts", "message_fts_cjk",
                        "feedback", "verify_report", "turn_usage", "model_usage", "tool_usage", "store_marker"})
    EXPECT_TRUE(tables.count(t)) << t;
  EXPECT_EQ(names(**store, "index"),
            (std::set<std::string>{"idx_event_session_seq", "idx_anchor_session", "idx_msg_session_seq", "idx_msg_created",
                                   "idx_feedback_session", "idx_turn_session", "idx_model_turn", "idx_tool_turn"}));
  EXPECT_EQ(query_text(**store, "PRAGMA journal_mode"), "wal");
  // The busy timeout belongs to a connection and is not saved in the file, so it has to be asked
  // through the store's own connection.
  EXPECT_EQ(query_text(**store, "PRAGMA busy_timeout"), "3000");
  // SQLite keeps the text of the statement, line breaks included, so even a change of spacing in
  // the schema makes this fail.
  EXPECT_EQ(query_text(**store, "SELECT sql FROM sqlite_master WHERE name = 'message_fts_cjk'"),
            "CREATE VIRTUAL TABLE message_fts_cjk USING fts5(\n  content, session_id UNINDEXED, message_id UNINDEXED, "
            "tokenize = 'trigram'\n)");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "transcripts"));

  const auto schema_before = query_text(**store, "SELECT sql FROM sqlite_master ORDER BY name");
  // Releases the first store, so the second open works on the file as it was left on disk.
  store->reset();
  auto again = open_event_store(path);
  ASSERT_TRUE(again.has_value()) << again.error();
  // No lines means neither migration ran again; the earlier take() had already removed those of
  // the first open.
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(query_text(**again, "SELECT sql FROM sqlite_master ORDER BY name"), schema_before);
}

TEST(AgentDb, OldSchemaFileGainsTheTwoColumnsAndKeepsItsOwn) {
  TempDir dir;
  const auto path = dir.path() / "agent.db";
  // Here message lacks compacted and session lacks compaction_summary, while legacy_note is a
  // column the present schema check does not ask for. The rows are there to show that adding
  // columns keeps existing data.
  sqlite3_cli(path, R"SQL(
CREATE TABLE session (id TEXT PRIMARY KEY, parent_id TEXT, agent_id TEXT, work_dir TEXT,
  status TEXT DEFAULT 'active', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, legacy_note TEXT);
CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT NULL, content TEXT,
  tool_calls TEXT, tool_call_id TEXT, reasoning TEXT, seq INTEGER NOT NULL, created_at INTEGER NOT NULL);
INSERT INTO session VALUES ('s1', NULL, 'a', NULL, 'active', 1, 2, 'kept');
INSERT INTO message VALUES ('m1', 's1', 'user', 'hi', NULL, NULL, NULL, 1, 1);
INSERT INTO message VALUES ('m2', 's1', 'assistant', 'yo', NULL, NULL, NULL, 2, 2);
)SQL");
  LogCapture log;
  auto store = open_event_store(path);
  ASSERT_TRUE(store.has_value()) << store.error();
  EXPECT_EQ(log.take().size(), 2u);
  // Rows older than the column read as 0, not null, whereas the summary added to session starts as
  // null.
  EXPECT_EQ(query_text(**store, "SELECT compacted FROM message ORDER BY seq"), "0|0");
  EXPECT_EQ(query_text(**store, "SELECT compaction_summary FROM session"), "NULL");
  EXPECT_EQ(query_text(**store, "SELECT legacy_note FROM session"), "kept");
  // Loading through the store shows that its own queries work on the migrated rows, beyond the
  // columns merely being present.
  auto history = (*store)->load_session_history("s1", true);
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(history->size(), 2u);
}

TEST(AgentDb, OpeningFailuresCarryTheirStepText) {
  TempDir dir;
  struct Case {
    std::string name;
    // Builds the fixture when the loop reaches the case and returns the path to open. Each case
    // uses its own subfolder, so one broken file cannot affect another.
    std::function<std::filesystem::path()> prepare;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"missing folder", [&] { return dir.path() / "no" / "such" / "agent.db"; }, "打开 agent.db 失败: "},
      {"not a database",
       [&] {
         // SQLite does not read the file's header when opening it, so junk content passes the open
         // step and first fails when WAL mode is set.
         orv::testing::write_text(dir.path() / "junk" / "agent.db", std::string(4096, 'x'));
         return dir.path() / "junk" / "agent.db";
       },
       "设置 WAL 失败: "},
      {"conflicting table",
       [&] {
         std::filesystem::create_directories(dir.path() / "conflict");
         // The table exists under the right name but without session_id, so the schema step fails
         // at a statement that needs this column.
         sqlite3_cli(dir.path() / "conflict" / "agent.db", "CREATE TABLE event (id TEXT);");
         return dir.path() / "conflict" / "agent.db";
       },
       "初始化 schema 失败: no such column: session_id"},
      {"column differing in case",
       [&] {
         std::filesystem::create_directories(dir.path() / "case");
         // SQLite compares column names without regard to case, so adding compacted next to
         // Compacted is refused as a duplicate. The expected text shows that the migration does
         // attempt the addition here.
         sqlite3_cli(dir.path() / "case" / "agent.db",
                     "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT NULL, content "
                     "TEXT, tool_calls TEXT, tool_call_id TEXT, reasoning TEXT, seq INTEGER NOT NULL, created_at "
                     "INTEGER NOT NULL, Compacted INTEGER);");
         return dir.path() / "case" / "agent.db";
       },
       "迁移加列失败（message.compacted）: duplicate column name: compacted"},
      {"transcripts is a file",
       [&] {
         // A plain file already has the name that the folder needs, so creating the folder fails.
         orv::testing::write_text(dir.path() / "tfile" / "transcripts", "x");
         return dir.path() / "tfile" / "agent.db";
       },
       "创建 transcripts 目录失败: "},
  };
  for (const auto& c : cases) {
    auto r = open_event_store(c.prepare());
    ASSERT_FALSE(r.has_value()) << c.name;
    // Only the start is compared, since the rest may be wording from the system or from SQLite.
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << c.name << ": " << r.error();
  }
}

TEST(AgentDb, EnsureColumnReportsAnUnreadableTable) {
  TempDir dir;
  auto db = sql::Database::open(dir.path() / "x.db");
  ASSERT_TRUE(db.has_value());
  // The space in the table name makes reading its structure fail. The error must carry the text of
  // that step, not one from the ALTER statement.
  auto r = ensure_column(*db, "bad name", "c", "ALTER TABLE t ADD COLUMN c TEXT");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("读取表结构失败: ")) << r.error();
}

}  // namespace
