#pragma once
// The layout of agent.db: the schema script, the two column migrations, and the opening
// sequence that turns a path into a ready EventStore.

#include <filesystem>
#include <memory>
#include <string_view>

#include "orv/result.hpp"
#include "records/event_store.hpp"
#include "records/sqlite.hpp"

namespace orv::records {

// Run right after opening: write-ahead log, synchronous NORMAL, busy time-out 3000 ms.
inline constexpr std::string_view kConnectionSettings =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=3000;";

// Then: a 64 MiB page cache and a 256 MiB memory map for search.
inline constexpr std::string_view kSearchConnectionSettings = "PRAGMA cache_size=-65536; PRAGMA mmap_size=268435456;";

// Thirteen tables (store_marker holds the store's own markers: "fts_rowid_from", the first
// message rowid whose full-text rows are keyed by it, and "trigram_complete", 1 while every
// searchable message has its trigram row), eight indexes, two full-text tables; every statement
// is IF NOT EXISTS.
std::string_view schema_script();

// Adds the column with `alter_sql` when the table lacks it (names compared byte for byte).
orv::Result<void> ensure_column(sql::Database& db, std::string_view table, std::string_view column,
                                std::string_view alter_sql);

// Runs the schema script and both column migrations on an open connection, and sets the
// store's markers when they are missing.
orv::Result<void> migrate_agent_db(sql::Database& db);

// Opens (creating) the database file, applies the connection settings, the schema and the
// migrations, creates the "transcripts" folder beside it and makes the store. Failure texts:
// "打开 agent.db 失败: {}", "设置 WAL 失败: {}", "初始化 schema 失败: {}", the migration's own
// text, "创建 transcripts 目录失败: {}".
orv::Result<std::shared_ptr<EventStore>> open_event_store(const std::filesystem::path& db_path,
                                                          Clock clock = system_now_ms);

// The transcripts folder for a database path ("transcripts" beside it, or "./transcripts").
std::filesystem::path transcripts_dir_for(const std::filesystem::path& db_path);

}  // namespace orv::records
