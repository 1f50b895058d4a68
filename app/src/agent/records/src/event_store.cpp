/*
 * Writes sessions, events and messages to an SQLite database and mirrors events into one JSONL
 * transcript per session. Writes go through `locked`, which hands its callback the writer's
 * connection; a sequence number is read and used inside one callback. Read-only connections are
 * lent by take_reader and come back through give_back_reader, while a LogCheckpointer works on the
 * write-ahead log from its own thread. TextEventBuffer gathers streamed text and stores it in
 * larger pieces through append_event. Transcript failures are not reported, so the database holds
 * the authoritative record.
 */
#include "records/event_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "fmt/format.h"
#include "json_text.hpp"
#include "log_checkpointer.hpp"
#include "orv/json.hpp"
#include "orv/uuid.hpp"
#include "records/agent_db.hpp"
#include "text_util.hpp"

namespace orv::records {

std::int64_t system_now_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A clock set before 1970 gives 0 rather than a negative time.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::optional<std::filesystem::path> transcript_path(const std::filesystem::path& dir, std::string_view session_id) {
  // The length 4 is given so that the NUL counts as a forbidden character; without it the set
  // would end at the backslash and colon. Any ".." is refused, even inside a name: "a.b" gives
  // "a.b.jsonl", "a..b" gives nothing.
  if (session_id.empty() || session_id.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos ||
      session_id.find("..") != std::string_view::npos)
    return std::nullopt;
  return dir / fmt::format("{}.jsonl", session_id);
}

EventStore::EventStore(sql::Database db, std::filesystem::path transcripts_dir, Clock clock)
    : db_(std::move(db)), transcripts_dir_(std::move(transcripts_dir)), clock_(std::move(clock)) {
  // An empty name means there is no file that a second connection could open, so it turns off both
  // the checkpointer and the readers.
  reader_path_ = db_.file_name();
  // No append runs a checkpoint of the log (a file in memory has none).
  if (!reader_path_.empty()) checkpointer_ = LogCheckpointer::start(reader_path_, mutex_);
  // This installs the connection's WAL hook in place of SQLite's automatic checkpoint. A
  // connection has one such hook, so setting `wal_autocheckpoint` on db_ later would displace it.
  if (checkpointer_) checkpointer_->take_over(db_);
}

EventStore::~EventStore() {
  // The thread is joined here, while the members still exist, because its last checkpoint may lock
  // mutex_. The checkpointer object must also outlive db_, whose hook holds a raw pointer to it.
  if (checkpointer_) checkpointer_->stop();
}

std::optional<sql::Database> EventStore::take_reader() {
  // Callers must be ready for no reader: a database without a file and a failed open both give
  // nullopt and look the same.
  if (reader_path_.empty()) return std::nullopt;
  {
    // The lock covers only the idle list. It is released before a new connection is opened, so a
    // slow open does not hold up other readers.
    std::lock_guard guard(readers_mutex_);
    if (!idle_readers_.empty()) {
      auto reader = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return reader;
    }
  }
  auto reader = sql::Database::open_read_only(reader_path_);
  if (!reader) return std::nullopt;
  // Same waits and search caches as the writer's connection (failures only cost speed).
  (void)reader->exec("PRAGMA busy_timeout=3000;");
  (void)reader->exec(kSearchConnectionSettings);
  return std::move(*reader);
}

void EventStore::give_back_reader(sql::Database reader) {
  // A few idle readers are plenty: searches seldom overlap.
  constexpr std::size_t kIdleReaders = 4;
  std::lock_guard guard(readers_mutex_);
  // With four already idle, a fifth is not kept; it is destroyed with the parameter, after the
  // guard has let go of the lock.
  if (idle_readers_.size() < kIdleReaders) idle_readers_.push_back(std::move(reader));
}

bool EventStore::poisoned() const {
  // std::mutex is not recursive, so a thread that already holds mutex_ must not call this.
  std::lock_guard guard(mutex_);
  return poisoned_;
}

orv::Result<void> EventStore::create_session_row(std::string_view id, const std::optional<std::string>& parent_id,
                                                 std::string_view agent_id, const std::optional<std::string>& work_dir) {
  const std::int64_t now = now_ms();
  return locked([&](sql::Database& db) -> orv::Result<void> {
    auto fail = [&](const std::string& e) { return orv::fail(fmt::format("创建 session 失败: {}", e)); };
    auto st = db.prepare(
        "INSERT INTO session (id, parent_id, agent_id, work_dir, status, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, 'active', ?5, ?5)");
    if (!st) return fail(st.error());
    // The braces run all the binds, left to right, before the loop looks at a result. The loop
    // therefore reports the first failure but does not stop later binds. ?5 is bound once and
    // fills both created_at and updated_at.
    for (auto r : {st->bind(1, id), st->bind(2, parent_id), st->bind(3, agent_id), st->bind(4, work_dir),
                   st->bind(5, now)})
      if (!r) return fail(r.error());
    if (auto r = st->run(); !r) return fail(r.error());
    return {};
  });
}

namespace {

// Builds one transcript record with its keys in alphabetical order. `data` is written as a JSON
// string, not as a nested object: {"content":"hi"} appears as "{\"content\":\"hi\"}", so a reader
// has to parse it a second time.
std::string transcript_line(const AppendedEvent& event, std::string_view session_id, std::string_view turn_id,
                            std::string_view type, std::string_view data, std::int64_t timestamp) {
  std::string line;
  // The extra 160 bytes are room for keys, ids and numbers. It is only a hint: escapes in `data`
  // can make the line longer, and the string then grows.
  line.reserve(data.size() + 160);
  line += "{\"data\":";
  orv::json::append_quoted_bytes(line, data);
  line += ",\"id\":";
  orv::json::append_quoted_bytes(line, event.id);
  line += ",\"seq\":";
  json_text::append_i64(line, event.seq);
  line += ",\"sessionId\":";
  orv::json::append_quoted_bytes(line, session_id);
  line += ",\"timestamp\":";
  json_text::append_i64(line, timestamp);
  line += ",\"turnId\":";
  orv::json::append_quoted_bytes(line, turn_id);
  line += ",\"type\":";
  orv::json::append_quoted_bytes(line, type);
  line += "}\n";
  return line;
}

// Appends one whole line or nothing: a short or failed write (a full disk) is cut back to the
// size before it, so no partial line is left for the next one to be glued to. Failures are
// ignored by the caller. Writers are serialised by the store's lock.
void append_line(const std::filesystem::path& path, const std::string& line) {
  // Reading is needed for the look at the last byte below, and O_APPEND puts each write at the end
  // of the file. The directory is not created here; if it is missing, the open fails and the line
  // is skipped.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  const off_t before = st.st_size;
  bool torn = false;
  if (before > 0) {
    // A line torn by an earlier crash: start this one on a line of its own.
    char last = '\n';
    torn = ::pread(fd, &last, 1, before - 1) == 1 && last != '\n';
  }
  std::string out;
  out.reserve(line.size() + 1);
  // The separating newline shares the buffer with the line, so a rollback to `before` removes
  // both. The torn fragment itself stays in the file as a line that does not parse.
  if (torn) out.push_back('\n');
  out.append(line.data(), line.size());
  std::size_t done = 0;
  while (done < out.size()) {
    // A write may take only part of the buffer: if 120 of 300 bytes go out, the next turn starts
    // at byte 120. An interrupted call wrote nothing and is simply repeated.
    const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since retrying it could loop forever.
    if (n <= 0) {
      if (::ftruncate(fd, before) != 0) {
        // Nothing more can be done here; the next append starts on a new line.
      }
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

// Stores one event and returns its id and seq. The clock is read before the lock is taken, so two
// concurrent appends can get timestamps in the opposite order to their seq; order events by seq.
orv::Result<AppendedEvent> EventStore::append_event(std::string_view session_id, std::string_view turn_id,
                                                    std::string_view type, std::string_view data) {
  AppendedEvent event{orv::new_uuid_v4(), 0};
  const std::int64_t now = now_ms();
  return locked([&](sql::Database& db) -> orv::Result<AppendedEvent> {
    auto fail = [](const std::string& e) { return orv::fail(fmt::format("写入事件失败: {}", e)); };
    // A failed seq query fails the write: guessing 1 would duplicate sequence numbers.
    // Every streamed event passes here: its three statements are prepared once per connection.
    auto seq =
        sql::query_int_cached(db, "SELECT COALESCE(MAX(seq), 0) + 1 FROM event WHERE session_id = ?1", session_id);
    if (!seq) return fail(seq.error());
    // An empty session gives 0 + 1 = 1, and one whose highest seq is 41 gives 42. Gaps lower down
    // are not filled.
    event.seq = *seq;

    auto st = db.cached(
        "INSERT INTO event (id, session_id, seq, turn_id, type, data, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!st) return fail(st.error());
    auto& insert = *st;
    for (auto r : {insert->bind(1, event.id), insert->bind(2, session_id), insert->bind(3, event.seq),
                   insert->bind(4, turn_id), insert->bind(5, type), insert->bind(6, data), insert->bind(7, now)})
      if (!r) return fail(r.error());
    if (auto r = insert->run(); !r) return fail(r.error());

    // The event row has been inserted by now, so a failure to touch the session is dropped;
    // reporting it would make a stored event look unwritten and invite a duplicate.
    if (auto touch = db.cached("UPDATE session SET updated_at = ?1 WHERE id = ?2")) {
      if ((*touch)->bind(1, now) && (*touch)->bind(2, session_id)) (void)(*touch)->run();
    }

    // A session id that transcript_path refuses still gets its database row, only no transcript.
    // Appending inside the callback keeps the lines in seq order.
    if (auto path = transcript_path(transcripts_dir_, session_id))
      append_line(*path, transcript_line(event, session_id, turn_id, type, data, now));
    return event;
  });
}

// Returns the messages in seq order, or an error with no partial list. A session without messages
// gives an empty vector, not an error.
orv::Result<std::vector<StoredMessage>> EventStore::load_session_history(std::string_view session_id,
                                                                          bool exclude_compacted) {
  return locked([&](sql::Database& db) -> orv::Result<std::vector<StoredMessage>> {
    auto st = db.prepare(
        exclude_compacted
            ? "SELECT role, content, tool_calls, tool_call_id, reasoning, seq FROM message WHERE session_id = ?1 "
              "AND compacted = 0 ORDER BY seq ASC"
            : "SELECT role, content, tool_calls, tool_call_id, reasoning, seq FROM message WHERE session_id = ?1 "
              "ORDER BY seq ASC");
    if (!st) return orv::fail(fmt::format("查询消息失败: {}", st.error()));
    if (auto r = st->bind(1, session_id); !r) return orv::fail(fmt::format("读取消息失败: {}", r.error()));
    std::vector<StoredMessage> out;
    while (true) {
      auto row = st->step();
      if (!row) {
        // The wording tells a failure on the very first step from one after some rows; in the
        // second case the rows read so far are discarded.
        if (out.empty()) return orv::fail(fmt::format("读取消息失败: {}", row.error()));
        return orv::fail(fmt::format("消息行读取失败: {}", row.error()));
      }
      if (!*row) break;
      auto role = st->column_text(0);
      if (!role) return orv::fail(fmt::format("消息行读取失败: {}", role.error()));
      auto seq = st->column_int(5);
      if (!seq) return orv::fail(fmt::format("消息行读取失败: {}", seq.error()));
      // Column numbers follow the SELECT lists: role 0, content 1, tool_calls 2, tool_call_id 3,
      // reasoning 4, seq 5. Both variants of the query must keep that order.
      out.push_back(StoredMessage{std::move(*role), st->column_optional_text(1), st->column_optional_text(2),
                                  st->column_optional_text(3), st->column_optional_text(4), *seq});
    }
    return out;
  });
}

// Stores a message, then adds its text to two search tables, and returns the seq it was given. A
// failed index insert does not fail the call, because the message row is already written.
orv::Result<std::int64_t> EventStore::persist_message(const MessageRow& m) {
  const std::int64_t now = now_ms();
  return locked([&](sql::Database& db) -> orv::Result<std::int64_t> {
    auto fail = [](const std::string& e) { return orv::fail(fmt::format("写入消息失败: {}", e)); };
    // As for events, a failed seq query fails the write rather than reusing seq 1.
    auto seq =
        sql::query_int_cached(db, "SELECT COALESCE(MAX(seq), 0) + 1 FROM message WHERE session_id = ?1", m.session_id);
    if (!seq) return fail(seq.error());

    auto st = db.cached(
        "INSERT INTO message (id, session_id, role, content, tool_calls, tool_call_id, reasoning, seq, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    if (!st) return fail(st.error());
    auto& insert = *st;
    for (auto r : {insert->bind(1, m.id), insert->bind(2, m.session_id), insert->bind(3, m.role),
                   insert->bind(4, m.content), insert->bind(5, m.tool_calls), insert->bind(6, m.tool_call_id),
                   insert->bind(7, m.reasoning), insert->bind(8, *seq), insert->bind(9, now)})
      if (!r) return fail(r.error());
    if (auto r = insert->run(); !r) return fail(r.error());

    // Only non-blank user and assistant text is indexed; other roles get a message row but no
    // search rows.
    if (m.content && (m.role == "user" || m.role == "assistant") && !text::is_blank(*m.content)) {
      // Keyed by the message's rowid, so that deleting a session finds them without a scan.
      const std::int64_t rowid = db.last_insert_rowid();
      // Stops at the first bind that fails, so an incomplete row is never run. Both statements
      // must number their parameters alike: content, session, message id, rowid.
      auto index = [&](std::string_view sql) {
        auto fts = db.cached(sql);
        if (!fts) return false;
        return (*fts)->bind(1, *m.content) && (*fts)->bind(2, m.session_id) && (*fts)->bind(3, m.id) &&
               (*fts)->bind(4, rowid) && (*fts)->run();
      };
      (void)index("INSERT INTO message_fts (rowid, content, session_id, message_id) VALUES (?4, ?1, ?2, ?3)");
      if (!index("INSERT INTO message_fts_cjk (rowid, content, session_id, message_id) VALUES (?4, ?1, ?2, ?3)")) {
        // Search may narrow its substring scan by this table only while it holds every message.
        (void)db.exec("UPDATE store_marker SET value = 0 WHERE name = 'trigram_complete'");
      }
    }
    return *seq;
  });
}

// The status text is stored without a check. An id that matches no session updates no row, which
// SQL does not treat as an error.
orv::Result<void> EventStore::set_session_status(std::string_view session_id, std::string_view status) {
  const std::int64_t now = now_ms();
  return locked([&](sql::Database& db) -> orv::Result<void> {
    auto st = db.prepare("UPDATE session SET status = ?1, updated_at = ?2 WHERE id = ?3");
    if (!st) return orv::fail(st.error());
    for (auto r : {st->bind(1, status), st->bind(2, now), st->bind(3, session_id)})
      if (!r) return orv::fail(r.error());
    return st->run();
  });
}

// Only a reference to the store is kept, and the destructor writes through it, so the store must
// outlive the buffer.
TextEventBuffer::TextEventBuffer(EventStore& store, std::string session_id, std::string turn_id)
    : store_(store), session_id_(std::move(session_id)), turn_id_(std::move(turn_id)) {}

TextEventBuffer::~TextEventBuffer() {
  try {
    // Stores the tail that never reached kFlushBytes.
    flush_text_event();
  } catch (...) {
    // A destructor must not throw; what could not be stored is lost.
  }
}

void TextEventBuffer::push_delta(std::string_view kind, std::string_view piece) {
  // A change of kind flushes first, so one event holds text of one kind: "Hel", "lo" and then a
  // piece of another kind store "Hello" before the new piece is kept. After a flush by size kind_
  // is empty, and this branch just sets it again.
  if (!kind_ || *kind_ != kind) {
    flush_text_event();
    kind_ = std::string(kind);
  }
  text_ += piece;
  // Checked after the piece is added, so pieces are not split and an event can be longer than
  // kFlushBytes.
  if (text_.size() >= kFlushBytes) flush_text_event();
}

void TextEventBuffer::flush_text_event() {
  if (text_.empty()) return;
  std::string data = "{\"content\":";
  orv::json::append_quoted_bytes(data, text_);
  data.push_back('}');
  const std::string kind = kind_ ? *kind_ : "text";
  // The buffer is emptied before the append. If that fails, the text is lost rather than sent
  // again with the next piece.
  text_.clear();
  kind_.reset();
  (void)store_.append_event(session_id_, turn_id_, kind, data);
}

}  // namespace orv::records
