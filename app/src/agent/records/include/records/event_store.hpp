#pragma once
// EventStore: the one handle to agent.db. One connection behind one lock, plus the path of the
// "transcripts" folder beside the database. Every database writer of the agent runtime goes
// through `locked`, which holds the lock for its own statements only; long reads that need no
// lock (message search) go through `reading`, on read-only connections of their own; the
// write-ahead log is checkpointed on a connection and thread of its own (log_checkpointer).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "orv/result.hpp"
#include "records/sqlite.hpp"

namespace orv::records {

class LogCheckpointer;

// Milliseconds since the Unix epoch; a clock before 1970 reads 0.
using Clock = std::function<std::int64_t()>;
std::int64_t system_now_ms();

// The error every operation returns once a fault has broken the lock.
inline constexpr std::string_view kPoisonedLockError = "DB 锁失败: poisoned lock: another task failed inside";

struct AppendedEvent {
  std::string id;
  std::int64_t seq = 0;
};

// One row of a session's conversation as stored (columns are not interpreted here).
struct StoredMessage {
  std::string role;
  std::optional<std::string> content;
  std::optional<std::string> tool_calls;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> reasoning;
  std::int64_t seq = 0;
  bool operator==(const StoredMessage&) const = default;
};

// One chat message to store; the model client maps its ChatMessage onto this row.
struct MessageRow {
  std::string id;
  std::string session_id;
  std::string role;  // "user", "assistant", "tool" or "system"
  std::optional<std::string> content;
  std::optional<std::string> tool_calls;  // JSON text of the tool calls
  std::optional<std::string> tool_call_id;
  std::optional<std::string> reasoning;
};

class EventStore {
 public:
  EventStore(sql::Database db, std::filesystem::path transcripts_dir, Clock clock = system_now_ms);
  ~EventStore();
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  const std::filesystem::path& transcripts_dir() const { return transcripts_dir_; }
  std::int64_t now_ms() const { return clock_(); }

  // Runs fn(connection) under the lock and returns its result. When the lock is broken the
  // result is kPoisonedLockError; an exception escaping fn breaks the lock and propagates.
  template <class F>
  auto locked(F&& fn) -> std::invoke_result_t<F, sql::Database&> {
    std::lock_guard guard(mutex_);
    if (poisoned_) return orv::fail(std::string(kPoisonedLockError));
    try {
      return std::forward<F>(fn)(db_);
    } catch (...) {
      poisoned_.store(true);
      throw;
    }
  }
  bool poisoned() const;

  // Runs fn(connection) on a read-only connection beside the writer's, without the lock: the
  // write-ahead log gives it a snapshot of the last commit, so writes go on meanwhile and never
  // wait for it. Idle readers are kept for the next call. A database without a file (in memory)
  // has no second connection: fn then runs under the lock, as `locked`.
  template <class F>
  auto reading(F&& fn) -> std::invoke_result_t<F, sql::Database&> {
    if (poisoned_.load()) return orv::fail(std::string(kPoisonedLockError));
    auto reader = take_reader();
    if (!reader) return locked(std::forward<F>(fn));
    // One read transaction: every statement of fn sees the same commit.
    (void)reader->exec("BEGIN");
    auto result = std::forward<F>(fn)(*reader);
    (void)reader->exec("COMMIT");
    give_back_reader(std::move(*reader));
    return result;
  }

  // Inserts a session row with status "active" and created_at = updated_at = now.
  orv::Result<void> create_session_row(std::string_view id, const std::optional<std::string>& parent_id,
                                       std::string_view agent_id, const std::optional<std::string>& work_dir);
  // Stores one event with the next seq of its session, touches the session's updated_at and
  // appends the event's line to the session's transcript.
  orv::Result<AppendedEvent> append_event(std::string_view session_id, std::string_view turn_id,
                                          std::string_view type, std::string_view data);
  // The session's messages in ascending seq; compacted rows left out when asked.
  orv::Result<std::vector<StoredMessage>> load_session_history(std::string_view session_id, bool exclude_compacted);
  // Stores one message row with the next seq; user and assistant messages with non-blank
  // content also get their two full-text rows. Returns the stored seq.
  orv::Result<std::int64_t> persist_message(const MessageRow& message);
  // Sets a session's status (the turn runner marks a given-up session "failed") and updated_at.
  orv::Result<void> set_session_status(std::string_view session_id, std::string_view status);

 private:
  std::optional<sql::Database> take_reader();
  void give_back_reader(sql::Database reader);

  // Before the connection, so that the writer closes first and this one, the last, leaves the
  // whole log in the database file.
  std::unique_ptr<LogCheckpointer> checkpointer_;
  mutable std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  sql::Database db_;
  // The database file the readers open (empty: no file), and the idle readers.
  std::string reader_path_;
  std::mutex readers_mutex_;
  std::vector<sql::Database> idle_readers_;
  std::filesystem::path transcripts_dir_;
  Clock clock_;
};

// The transcript file of a session, or nothing when the identifier cannot name a file inside
// the folder (empty, or holding "/", "\", ":", NUL or "..").
std::optional<std::filesystem::path> transcript_path(const std::filesystem::path& dir, std::string_view session_id);

// The pending streamed text of one model attempt: consecutive pieces of one kind ("text" or
// "reasoning") become one stored event, cut at 1,500 bytes. Destroying it flushes it.
class TextEventBuffer {
 public:
  TextEventBuffer(EventStore& store, std::string session_id, std::string turn_id);
  TextEventBuffer(const TextEventBuffer&) = delete;
  TextEventBuffer& operator=(const TextEventBuffer&) = delete;
  ~TextEventBuffer();

  void push_delta(std::string_view kind, std::string_view piece);
  void flush_text_event();
  // Drops the pending text unstored (its turn was given up).
  void discard() noexcept {
    text_.clear();
    kind_.reset();
  }

  static constexpr std::size_t kFlushBytes = 1500;

 private:
  EventStore& store_;
  std::string session_id_;
  std::string turn_id_;
  std::string text_;
  std::optional<std::string> kind_;
};

}  // namespace orv::records
