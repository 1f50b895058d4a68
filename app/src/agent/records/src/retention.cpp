/*
 * Removes what has outlived its retention time: whole sessions, old usage and event rows, and
 * transcript files without a session row. The purge first lists expired session ids, then deletes
 * them one by one, then trims tables by age, and last compares the transcript folder with the
 * session table. Database work runs inside the store's lock, taken anew for each stage and each
 * session. Most single deletions are best effort, so one failure does not stop the rest.
 */
#include "records/retention.hpp"

#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "orv/log.hpp"
#include "orv/text.hpp"

namespace orv::records {
namespace {

// Runs one statement with ?1 bound; returns the number of changed rows or an error.
orv::Result<std::int64_t> run_with(sql::Database& db, std::string_view sql, auto&& param) {
  auto st = db.prepare(sql);
  if (!st) return orv::fail(st.error());
  if (auto r = st->bind(1, param); !r) return orv::fail(r.error());
  if (auto r = st->run(); !r) return orv::fail(r.error());
  return db.changes();
}

// Splits "stem.ext" at the last dot; a name whose only dot is its first character has no extension.
bool is_transcript_name(const std::string& name, std::string& stem) {
  const auto dot = name.rfind('.');
  // ".jsonl" is refused because its dot comes first, while "a.b.jsonl" gives the stem "a.b".
  if (dot == std::string::npos || dot == 0) return false;
  if (name.compare(dot + 1, std::string::npos, "jsonl") != 0) return false;
  stem = name.substr(0, dot);
  return orv::text::is_valid_utf8(stem);
}

// Removes a file (never a folder, not even an empty one).
bool remove_file(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace

// Zero is a successful answer; an error means the query itself failed. The orphan check relies on
// that difference to keep files it could not look up.
orv::Result<std::int64_t> session_row_exists(sql::Database& db, std::string_view session_id) {
  return sql::query_int(db, "SELECT COUNT(*) FROM session WHERE id = ?1", session_id);
}

// The order matters: full-text rows go first because their subqueries read the message table, and
// the session row goes last. Its deletion is the one whose failure is reported, so the id stays
// listed for a later purge.
orv::Result<void> delete_session_rows(EventStore& store, std::string_view session_id) {
  auto deleted = store.locked([&](sql::Database& db) -> orv::Result<void> {
    // Full-text rows keyed by their message's rowid go by rowid (their message id checked too);
    // only a session with messages from before that key needs the scan by message id.
    std::int64_t keyed_from = std::numeric_limits<std::int64_t>::max();
    // Without a readable marker keyed_from stays at the maximum, so practically every message
    // counts as older and the scan does the work. With a marker of 500, a message at rowid 510 is
    // handled by rowid, and one at 490 triggers the scan.
    if (auto marker = db.prepare("SELECT value FROM store_marker WHERE name = 'fts_rowid_from'")) {
      auto row = marker->step();
      if (row && *row) keyed_from = marker->column_int(0).value_or(keyed_from);
    }
    for (std::string_view table : {"message_fts", "message_fts_cjk"}) {
      if (auto st = db.prepare(fmt::format(
              "DELETE FROM {0} WHERE rowid IN (SELECT rowid FROM message WHERE session_id = ?1 AND rowid >= ?2) AND "
              "message_id IN (SELECT id FROM message WHERE session_id = ?1 AND rowid >= ?2)",
              table))) {
        if (st->bind(1, session_id) && st->bind(2, keyed_from)) (void)st->run();
      }
    }
    auto older = db.prepare("SELECT EXISTS (SELECT 1 FROM message WHERE session_id = ?1 AND rowid < ?2)");
    // Starts as true so that a failed check costs a slow scan rather than leaving full-text rows
    // behind.
    bool has_older = true;
    if (older && older->bind(1, session_id) && older->bind(2, keyed_from)) {
      auto row = older->step();
      if (row && *row) has_older = older->column_int(0).value_or(1) != 0;
    }
    if (has_older) {
      (void)run_with(db, "DELETE FROM message_fts WHERE message_id IN (SELECT id FROM message WHERE session_id = ?1)",
                     session_id);
      (void)run_with(db,
                     "DELETE FROM message_fts_cjk WHERE message_id IN (SELECT id FROM message WHERE session_id = ?1)",
                     session_id);
    }
    static constexpr std::string_view kRowDeletions[] = {
        "DELETE FROM message WHERE session_id = ?1",
        "DELETE FROM event WHERE session_id = ?1",
        "DELETE FROM recovery_anchor WHERE session_id = ?1",
        "DELETE FROM turn_usage WHERE session_id = ?1",
        "DELETE FROM model_usage WHERE session_id = ?1",
        "DELETE FROM tool_usage WHERE session_id = ?1",
        "DELETE FROM feedback WHERE session_id = ?1",
        "DELETE FROM todo WHERE session_id = ?1",
    };
    for (auto sql : kRowDeletions) (void)run_with(db, sql, session_id);
    if (auto r = run_with(db, "DELETE FROM session WHERE id = ?1", session_id); !r)
      return orv::fail(fmt::format("删除 session 失败: {}", r.error()));
    return {};
  });
  // The transcript goes after the rows: if the session row could not be deleted, its file stays
  // too.
  if (!deleted) return deleted;
  if (auto path = transcript_path(store.transcripts_dir(), session_id)) {
    (void)remove_file(*path);
  }
  return {};
}

PurgeCounts purge_retention(EventStore& store) {
  PurgeCounts counts;
  const std::int64_t now = store.now_ms();
  // Rows are compared with a strict "<": with now = 1000 and a retention of 300 the cutoff is 700,
  // so 699 goes and 700 stays.
  const std::int64_t event_cutoff = now - kEventRetentionMs;
  const std::int64_t session_cutoff = now - kSessionRetentionMs;

  // Expired sessions.
  std::vector<std::string> expired;
  // Ids are collected first and deleted afterwards, because delete_session_rows takes the store's
  // lock itself.
  auto listed = store.locked([&](sql::Database& db) -> orv::Result<void> {
    auto st = db.prepare("SELECT id FROM session WHERE updated_at < ?1");
    if (!st) return orv::fail(st.error());
    if (!st->bind(1, session_cutoff)) return {};
    while (true) {
      auto row = st->step();
      // A read error ends the list like its normal end; the ids gathered so far are still purged.
      if (!row || !*row) break;
      if (auto id = st->column_text(0)) expired.push_back(std::move(*id));
    }
    return {};
  });
  if (!listed) return counts;  // broken lock or unpreparable query: the purge does nothing

  for (const auto& id : expired)
    if (delete_session_rows(store, id)) ++counts.sessions;

  // Old rows of the high-volume tables.
  auto aged = store.locked([&](sql::Database& db) -> orv::Result<void> {
    static constexpr std::string_view kAgeDeletions[] = {
        "DELETE FROM event WHERE created_at < ?1",
        "DELETE FROM recovery_anchor WHERE created_at < ?1",
        "DELETE FROM turn_usage WHERE started_at < ?1",
        "DELETE FROM model_usage WHERE started_at < ?1",
        "DELETE FROM tool_usage WHERE started_at < ?1",
    };
    // A failed deletion counts as zero rows and the next table is still tried.
    for (auto sql : kAgeDeletions) counts.rows += run_with(db, sql, event_cutoff).value_or(0);
    return {};
  });

  // Orphan transcripts (skipped with the age step when the lock is broken).
  if (aged) {
    std::error_code ec;
    std::filesystem::directory_iterator listing(store.transcripts_dir(), ec);
    if (!ec) {
      (void)store.locked([&](sql::Database& db) -> orv::Result<void> {
        // The lock is held over both the lookup and the unlink, so no other holder can add the
        // session in between.
        for (auto it = listing; it != std::filesystem::directory_iterator(); it.increment(ec)) {
          if (ec) break;
          std::string stem;
          if (!is_transcript_name(it->path().filename().string(), stem)) continue;
          auto exists = session_row_exists(db, stem);
          // A failed lookup keeps the file.
          if (!exists || *exists >= 1) continue;
          if (remove_file(it->path())) ++counts.transcripts;
        }
        return {};
      });
    }
  }

  if (counts.rows > 0 || counts.sessions > 0)
    orv::log::info("app_lib", "[agent] 留存清理完成：事件类 {} 行、过期 session {} 个", counts.rows, counts.sessions);
  return counts;
}

// Runs one purge and returns; the shared_ptr taken by value keeps the store alive meanwhile.
void retention_thread_main(std::shared_ptr<EventStore> store) {
  if (store) (void)purge_retention(*store);
}

}  // namespace orv::records
