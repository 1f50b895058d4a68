#pragma once
// Small RAII wrappers over SQLite's C API: one connection, one prepared statement.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "orv/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace orv::records::sql {

class Statement;
class CachedStatement;

// One open connection; closed on destruction.
class Database {
 public:
  Database() = default;
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Opens the file for reading and writing, creating it when missing.
  static orv::Result<Database> open(const std::filesystem::path& path);
  // Opens an existing file for reading only.
  static orv::Result<Database> open_read_only(const std::filesystem::path& path);

  // Runs one or more statements without parameters; fails with SQLite's error text.
  orv::Result<void> exec(std::string_view sql);
  // Prepares one statement; fails with SQLite's error text.
  orv::Result<Statement> prepare(std::string_view sql);
  // The statement for this text, prepared on first use and kept for the connection's life (for
  // statements run on every event or message). The handle resets it and clears its bindings
  // when it goes, so no read stays open. One handle per text at a time.
  orv::Result<CachedStatement> cached(std::string_view sql);

  // The file of the main database, or empty text for one in memory or a temporary one.
  std::string file_name() const;

  std::string last_error() const;
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  sqlite3* handle() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  // Finalised before the connection closes.
  std::unique_ptr<std::map<std::string, Statement, std::less<>>> cache_;
};

// One prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  orv::Result<void> bind(int index, std::string_view text);
  orv::Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  orv::Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  orv::Result<void> bind(int index, std::int64_t value);
  orv::Result<void> bind(int index, const std::optional<std::string>& text);
  orv::Result<void> bind_null(int index);

  // Steps once: true when a row is ready, false when done; an error carries SQLite's text.
  orv::Result<bool> step();
  // Steps to completion (for statements without rows).
  orv::Result<void> run();
  orv::Result<void> reset();

  bool column_is_null(int col) const;
  // The column as text; fails when it is NULL or not text-convertible.
  orv::Result<std::string> column_text(int col) const;
  // The column as text, or nothing for NULL.
  std::optional<std::string> column_optional_text(int col) const;
  // The column as a 64-bit integer; fails when it is NULL or not numeric.
  orv::Result<std::int64_t> column_int(int col) const;

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// A borrowed cached statement; resets it when it goes.
class CachedStatement {
 public:
  explicit CachedStatement(Statement& st) : st_(&st) {}
  CachedStatement(CachedStatement&& other) noexcept : st_(std::exchange(other.st_, nullptr)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  ~CachedStatement() {
    if (st_) (void)st_->reset();
  }
  Statement* operator->() const { return st_; }
  Statement& operator*() const { return *st_; }

 private:
  Statement* st_;
};

// Runs a one-row query with one text parameter (?1) and reads its first column as an integer.
orv::Result<std::int64_t> query_int(Database& db, std::string_view sql, std::string_view param);
// The same through the connection's statement cache.
orv::Result<std::int64_t> query_int_cached(Database& db, std::string_view sql, std::string_view param);

}  // namespace orv::records::sql
