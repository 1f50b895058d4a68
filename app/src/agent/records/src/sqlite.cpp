/*
 * Wraps SQLite connections and prepared statements in owning objects and turns result codes into
 * orv::Result values. A connection is opened, a statement comes from prepare or cached, parameters
 * are bound from index 1, step moves to a row, and the column readers take values from it. A
 * Statement also holds the raw connection pointer, which it uses to read error messages, so the
 * connection must still be open while the statement is in use.
 */
#include "records/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace orv::records::sql {

// The source is left with a null handle, so its destructor closes nothing. Statements hold the
// sqlite3 pointer rather than this object, so moving it does not disturb them.
Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}
Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // Cached statements are finalized before the close; sqlite3_close_v2 would otherwise keep the
    // old connection alive until the last of them was gone.
    cache_.reset();
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}
Database::~Database() {
  // Members are destroyed after this body, so without the explicit reset the cache would outlive
  // the close call.
  cache_.reset();
  if (db_) sqlite3_close_v2(db_);
}

// Compiles each SQL text once per connection and hands out the stored statement afterwards.
// Entries stay until the whole cache goes, so the text should be fixed and values bound. std::map
// keeps an entry's address stable while others are added.
orv::Result<CachedStatement> Database::cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<std::map<std::string, Statement, std::less<>>>();
  auto it = cache_->find(sql);
  if (it == cache_->end()) {
    sqlite3_stmt* stmt = nullptr;
    // The persistent flag tells SQLite that the statement will be kept for long. A failed compile
    // stores nothing, so the next call tries again.
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK) {
      sqlite3_finalize(stmt);
      return orv::fail(sqlite3_errmsg(db_));
    }
    it = cache_->emplace(std::string(sql), Statement(stmt, db_)).first;
  }
  return CachedStatement(it->second);
}

namespace {

sqlite3* open_with(const std::filesystem::path& path, int flags, std::string& error) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so callers must keep two threads
  // from using it at once.
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and must be closed;
    // it is null when SQLite could not allocate one.
    error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db) sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_extended_result_codes(db, 0);
  return db;
}

}  // namespace

// Without the create flag a missing file is an error, whereas open makes a new database.
orv::Result<Database> Database::open_read_only(const std::filesystem::path& path) {
  std::string error;
  sqlite3* db = open_with(path, SQLITE_OPEN_READONLY, error);
  if (!db) return orv::fail(std::move(error));
  return Database(db);
}

std::string Database::file_name() const {
  const char* name = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  return name ? std::string(name) : std::string();
}

orv::Result<Database> Database::open(const std::filesystem::path& path) {
  std::string error;
  sqlite3* db = open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error);
  if (!db) return orv::fail(std::move(error));
  return Database(db);
}

orv::Result<void> Database::exec(std::string_view sql) {
  // sqlite3_exec needs zero-terminated text, which a string_view does not promise.
  std::string text(sql);
  char* message = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string error = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return orv::fail(std::move(error));
  }
  return {};
}

orv::Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed, so no terminator is needed. Just the first statement in the text is
  // compiled.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return orv::fail(sqlite3_errmsg(db_));
  }
  return Statement(stmt, db_);
}

std::string Database::last_error() const { return db_ ? sqlite3_errmsg(db_) : "no connection"; }
// Counts the rows of the last completed INSERT, UPDATE or DELETE; a SELECT leaves the number as it
// was, so read it right after the statement.
std::int64_t Database::changes() const { return sqlite3_changes64(db_); }
std::int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}
Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

namespace {
orv::Result<void> check_bind(int rc, sqlite3* db) {
  if (rc != SQLITE_OK) return orv::fail(sqlite3_errmsg(db));
  return {};
}
}  // namespace

orv::Result<void> Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before the
  // step.
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8), db_);
}
orv::Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value), db_);
}
orv::Result<void> Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return bind_null(index);
  return bind(index, std::string_view(*text));
}
orv::Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index), db_); }

// True means a row is ready to read, false that the statement has finished.
orv::Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return orv::fail(sqlite3_errmsg(db_));
}

// Steps to the end and drops any rows.
orv::Result<void> Statement::run() {
  while (true) {
    auto r = step();
    if (!r) return orv::fail(r.error());
    if (!*r) return {};
  }
}

orv::Result<void> Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps bound values, so they are cleared separately to stop them leaking into the
  // next use.
  sqlite3_clear_bindings(stmt_);
  return {};
}

bool Statement::column_is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

orv::Result<std::string> Statement::column_text(int col) const {
  // The type is read before the text, since sqlite3_column_text may convert the value and leave
  // the type undefined. Nothing is converted here: an integer 5 is an error, not "5".
  const int type = sqlite3_column_type(stmt_, col);
  if (type == SQLITE_NULL) return orv::fail("Invalid column type Null at index: " + std::to_string(col));
  if (type == SQLITE_BLOB)
    return orv::fail("Invalid column type Blob at index: " + std::to_string(col));
  if (type != SQLITE_TEXT) {
    return orv::fail(std::string("Invalid column type ") + (type == SQLITE_INTEGER ? "Integer" : "Real") +
                     " at index: " + std::to_string(col));
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}

// Looser than column_text: NULL becomes nullopt, and an integer 5 comes back as "5".
std::optional<std::string> Statement::column_optional_text(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}

orv::Result<std::int64_t> Statement::column_int(int col) const {
  const int type = sqlite3_column_type(stmt_, col);
  if (type != SQLITE_INTEGER) {
    return orv::fail(std::string("Invalid column type ") +
                     (type == SQLITE_NULL ? "Null" : type == SQLITE_TEXT ? "Text" : type == SQLITE_FLOAT ? "Real" : "Blob") +
                     " at index: " + std::to_string(col));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

orv::Result<std::int64_t> query_int_cached(Database& db, std::string_view sql, std::string_view param) {
  auto st = db.cached(sql);
  if (!st) return orv::fail(st.error());
  if (auto r = (*st)->bind(1, param); !r) return orv::fail(r.error());
  auto row = (*st)->step();
  if (!row) return orv::fail(row.error());
  if (!*row) return orv::fail("query returned no rows");
  return (*st)->column_int(0);
}

// A query without rows is an error, so use one that yields a row even for no match, such as
// COUNT(*). query_int_cached follows the same rules but keeps the compiled statement.
orv::Result<std::int64_t> query_int(Database& db, std::string_view sql, std::string_view param) {
  auto st = db.prepare(sql);
  if (!st) return orv::fail(st.error());
  if (auto r = st->bind(1, param); !r) return orv::fail(r.error());
  auto row = st->step();
  if (!row) return orv::fail(row.error());
  if (!*row) return orv::fail("query returned no rows");
  return st->column_int(0);
}

}  // namespace orv::records::sql
