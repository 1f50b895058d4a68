/*
 * Opens the agent database and brings its schema up to date before handing it to an EventStore.
 * open_event_store drives the rest: it opens the connection, applies the connection settings, runs
 * migrate_agent_db, creates the transcripts directory beside the database file and then moves the
 * connection into the store. Migration can be repeated on every start, because tables and indexes
 * are created only when absent, ensure_column looks before it alters, and markers already stored
 * are kept. A failed step ends the opening with an error that names the step, except for the
 * search settings, which are optional.
 */
#include "records/agent_db.hpp"

#include <system_error>

#include "fmt/format.h"
#include "orv/log.hpp"
#include "records/event_store.hpp"

namespace orv::records {

// IF NOT EXISTS leaves a table from an earlier start exactly as it is, so a column added to a
// CREATE TABLE here never reaches existing databases; it needs an ensure_column call in
// migrate_agent_db as well. The tables declare no foreign keys, so deleting a session row removes
// nothing else and the dependent rows must be deleted explicitly. In both full-text tables,
// session_id and message_id are UNINDEXED: stored with the row, but not matched by a search.
std::string_view schema_script() {
  // The view points at a string literal with static storage, so callers may keep it for as long as
  // they like.
  static constexpr std::string_view kScript = R"SQL(
CREATE TABLE IF NOT EXISTS session (
  id TEXT PRIMARY KEY,
  parent_id TEXT,
  agent_id TEXT,
  work_dir TEXT,
  status TEXT DEFAULT 'active',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS event (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  turn_id TEXT NOT NULL,
  type TEXT NOT NULL,
  data TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_event_session_seq ON event(session_id, seq);
CREATE TABLE IF NOT EXISTS recovery_anchor (
  anchor_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  tool_call_id TEXT NOT NULL,
  tool_name TEXT,
  committed_seq INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_anchor_session ON recovery_anchor(session_id, created_at);
CREATE TABLE IF NOT EXISTS message (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  role TEXT NOT NULL,
  content TEXT,
  tool_calls TEXT,
  tool_call_id TEXT,
  reasoning TEXT,
  seq INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_msg_session_seq ON message(session_id, seq);
CREATE INDEX IF NOT EXISTS idx_msg_created ON message(created_at);
CREATE TABLE IF NOT EXISTS store_marker (
  name TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS todo (
  session_id TEXT NOT NULL,
  content TEXT NOT NULL,
  status TEXT NOT NULL,
  position INTEGER NOT NULL,
  PRIMARY KEY (session_id, position)
);
CREATE VIRTUAL TABLE IF NOT EXISTS message_fts USING fts5(
  content, session_id UNINDEXED, message_id UNINDEXED, tokenize = 'unicode61'
);
CREATE VIRTUAL TABLE IF NOT EXISTS message_fts_cjk USING fts5(
  content, session_id UNINDEXED, message_id UNINDEXED, tokenize = 'trigram'
);
CREATE TABLE IF NOT EXISTS feedback (
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL UNIQUE,
  session_id TEXT NOT NULL,
  turn_id TEXT,
  rating TEXT NOT NULL,
  reason_categories TEXT,
  user_detail TEXT,
  attribution_status TEXT DEFAULT 'pending',
  attribution_json TEXT,
  analyzed_at INTEGER,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_feedback_session ON feedback(session_id, created_at);
CREATE TABLE IF NOT EXISTS verify_report (
  message_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  report_json TEXT NOT NULL,
  model TEXT,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS turn_usage (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  status TEXT NOT NULL,
  cancelled_by_user INTEGER DEFAULT 0,
  model_request_count INTEGER DEFAULT 0,
  tool_call_count INTEGER DEFAULT 0,
  tool_error_count INTEGER DEFAULT 0,
  time_to_first_token_ms INTEGER,
  duration_ms INTEGER,
  error_type TEXT,
  started_at INTEGER NOT NULL,
  completed_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_turn_session ON turn_usage(session_id, started_at);
CREATE TABLE IF NOT EXISTS model_usage (
  id TEXT PRIMARY KEY,
  turn_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  attempt_index INTEGER DEFAULT 0,
  model TEXT,
  status TEXT NOT NULL,
  cancelled_by_user INTEGER DEFAULT 0,
  retryable INTEGER,
  time_to_first_token_ms INTEGER,
  duration_ms INTEGER,
  input_tokens INTEGER DEFAULT 0,
  output_tokens INTEGER DEFAULT 0,
  reasoning_tokens INTEGER DEFAULT 0,
  finish_reason TEXT,
  error_type TEXT,
  started_at INTEGER NOT NULL,
  first_token_at INTEGER,
  completed_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_model_turn ON model_usage(turn_id, attempt_index);
CREATE TABLE IF NOT EXISTS tool_usage (
  id TEXT PRIMARY KEY,
  turn_id TEXT NOT NULL,
  session_id TEXT NOT NULL,
  tool_name TEXT NOT NULL,
  status TEXT NOT NULL,
  time_to_first_output_ms INTEGER,
  duration_ms INTEGER,
  output_bytes INTEGER DEFAULT 0,
  retry_count INTEGER DEFAULT 0,
  error_type TEXT,
  started_at INTEGER NOT NULL,
  completed_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_tool_turn ON tool_usage(turn_id, started_at);
)SQL";
  return kScript;
}

orv::Result<void> ensure_column(sql::Database& db, std::string_view table, std::string_view column,
                                std::string_view alter_sql) {
  auto info = db.prepare(fmt::format("PRAGMA table_info({})", table));
  if (!info) return orv::fail(fmt::format("读取表结构失败: {}", info.error()));
  while (true) {
    auto row = info->step();
    if (!row) return orv::fail(fmt::format("读取表结构失败: {}", row.error()));
    if (!*row) break;
    // Column 1 of a table_info row is the column's name; column 0 is its position.
    auto name = info->column_text(1);
    if (name && *name == column) return {};
  }
  auto altered = db.exec(alter_sql);
  if (!altered) return orv::fail(fmt::format("迁移加列失败（{}.{}）: {}", table, column, altered.error()));
  orv::log::info("app_lib::agent::event_store", "[event_store] 迁移：{}.{} 列已添加", table, column);
  return {};
}

// The schema script must run first, since the column checks and the markers read tables it
// creates. Each marker is written once and later starts leave it alone, because its name is the
// primary key. An empty message table stores fts_rowid_from 1 and trigram_complete 1; one whose
// largest rowid is 41 stores 42 and 0.
orv::Result<void> migrate_agent_db(sql::Database& db) {
  if (auto r = db.exec(schema_script()); !r) return orv::fail(fmt::format("初始化 schema 失败: {}", r.error()));
  // A new database gets this column here too, as the script does not list it. SQLite accepts an
  // added NOT NULL column only with a non-null default, hence DEFAULT 0.
  if (auto r = ensure_column(db, "message", "compacted",
                             "ALTER TABLE message ADD COLUMN compacted INTEGER NOT NULL DEFAULT 0");
      !r)
    return r;
  if (auto r = ensure_column(db, "session", "compaction_summary", "ALTER TABLE session ADD COLUMN compaction_summary TEXT");
      !r)
    return r;
  // Full-text rows of messages from here on carry the message's rowid (older ones are found by
  // message id); the trigram table is known complete only when this store started it empty.
  if (auto r = db.exec(
          "INSERT OR IGNORE INTO store_marker (name, value) SELECT 'fts_rowid_from', COALESCE(MAX(rowid), 0) + 1 "
          "FROM message; "
          "INSERT OR IGNORE INTO store_marker (name, value) SELECT 'trigram_complete', NOT EXISTS (SELECT 1 FROM "
          "message);");
      !r)
    return orv::fail(fmt::format("初始化 schema 失败: {}", r.error()));
  return {};
}

// For data/agent.db this gives data/transcripts; for a bare agent.db it gives ./transcripts.
std::filesystem::path transcripts_dir_for(const std::filesystem::path& db_path) {
  auto parent = db_path.parent_path();
  if (parent.empty()) parent = ".";
  return parent / "transcripts";
}

orv::Result<std::shared_ptr<EventStore>> open_event_store(const std::filesystem::path& db_path, Clock clock) {
  // The connection belongs to this local until the last line, so an early return closes it.
  auto db = sql::Database::open(db_path);
  if (!db) return orv::fail(fmt::format("打开 agent.db 失败: {}", db.error()));
  if (auto r = db->exec(kConnectionSettings); !r) return orv::fail(fmt::format("设置 WAL 失败: {}", r.error()));
  // Search reads large parts of the full-text tables: a bigger page cache and a memory map keep
  // them from being read through the file again on every search (failures only cost speed).
  (void)db->exec(kSearchConnectionSettings);
  if (auto r = migrate_agent_db(*db); !r) return orv::fail(r.error());
  const auto transcripts = transcripts_dir_for(db_path);
  std::error_code ec;
  std::filesystem::create_directories(transcripts, ec);
  // An existing directory makes create_directories return false without an error, so the error
  // code is tested and not the return value.
  if (ec) return orv::fail(fmt::format("创建 transcripts 目录失败: {}", ec.message()));
  return std::make_shared<EventStore>(std::move(*db), transcripts, std::move(clock));
}

}  // namespace orv::records
