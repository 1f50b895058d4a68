#pragma once
// Checkpoints of agent.db's write-ahead log on a connection and a thread of their own, so that
// appends do not wait for them. The writer's connection no longer checkpoints when a commit
// leaves the log long (SQLite's automatic checkpoint, which copies the log into the database file
// and syncs both inside that commit); it only wakes this thread, which copies the log over with
// passive checkpoints beside the writer. The writer starts the log over once all of it is in the
// database file, which happens as soon as appends pause. While they never pause, the log would
// only grow: past kLogCapPages this thread copies the last few pages that came in meanwhile with
// the writer's lock held, one short wait, so that the writer can start it over. Readers' snapshots
// hold a checkpoint back only as far as they need. Committed data does not depend on when the
// checkpoint runs: it is in the log either way.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "records/sqlite.hpp"

struct sqlite3;

namespace orv::records {

class LogCheckpointer {
 public:
  // A commit that leaves this many pages or more in the log asks for a checkpoint (SQLite's own
  // threshold for its automatic one).
  static constexpr int kLogPages = 1000;
  // A log this long that the writer could not start over is finished under the writer's lock.
  static constexpr int kLogCapPages = 8 * kLogPages;

  // Opens its connection to the database file and starts its thread; nothing when the file
  // cannot be opened (the writer then keeps checkpointing itself). `writer_lock` is the lock the
  // writer's connection is used under.
  static std::unique_ptr<LogCheckpointer> start(const std::string& db_path, std::mutex& writer_lock);
  // Takes over the writer's checkpoints. The writer must be closed before this object goes, and
  // `stop` called before the writer's lock goes.
  void take_over(sql::Database& writer);
  // Ends the thread (the connection stays open until this object goes).
  void stop();
  ~LogCheckpointer();

  LogCheckpointer(const LogCheckpointer&) = delete;
  LogCheckpointer& operator=(const LogCheckpointer&) = delete;

 private:
  LogCheckpointer(sql::Database db, std::mutex& writer_lock) : db_(std::move(db)), writer_lock_(writer_lock) {}
  static int on_commit(void* self, sqlite3* db, const char* name, int pages);
  void wake();
  void run(std::stop_token stop);
  void checkpoint();

  sql::Database db_;
  std::mutex& writer_lock_;
  std::mutex mutex_;
  std::condition_variable_any wanted_cv_;
  bool wanted_ = false;
  std::jthread thread_;
};

}  // namespace orv::records
