#include "log_checkpointer.hpp"

#include <sqlite3.h>

#include <chrono>


namespace orv::records {

namespace {
// Between two checkpoints: while a reader holds an old snapshot every commit asks again, and a
// checkpoint that can do nothing yet need not run after each of them.
constexpr auto kPause = std::chrono::milliseconds(50);
}  // namespace

std::unique_ptr<LogCheckpointer> LogCheckpointer::start(const std::string& db_path, std::mutex& writer_lock) {
  auto db = sql::Database::open(db_path);
  if (!db) return nullptr;
  // The writer's sync level: a checkpoint syncs the log, then the database file.
  if (!db->exec("PRAGMA synchronous=NORMAL;")) return nullptr;
  std::unique_ptr<LogCheckpointer> self(new LogCheckpointer(std::move(*db), writer_lock));
  self->thread_ = std::jthread([raw = self.get()](std::stop_token stop) { raw->run(std::move(stop)); });
  return self;
}

void LogCheckpointer::take_over(sql::Database& writer) { sqlite3_wal_hook(writer.handle(), &on_commit, this); }

void LogCheckpointer::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

LogCheckpointer::~LogCheckpointer() { stop(); }

int LogCheckpointer::on_commit(void* self, sqlite3*, const char*, int pages) {
  if (pages >= kLogPages) static_cast<LogCheckpointer*>(self)->wake();
  return SQLITE_OK;
}

void LogCheckpointer::wake() {
  {
    std::lock_guard guard(mutex_);
    wanted_ = true;
  }
  wanted_cv_.notify_one();
}

void LogCheckpointer::checkpoint() {
  // Passive: copies what no reader still needs and never waits for a reader or the writer.
  int log = 0, copied = 0;
  auto passive = [&] {
    return sqlite3_wal_checkpoint_v2(db_.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied) == SQLITE_OK;
  };
  if (!passive() || log < kLogCapPages || copied < log) return;
  // All of a long log as it was is copied, but the writer went on meanwhile. Once more beside it,
  // so that little is left, then the rest with it held back, so that its next commit starts the
  // log over.
  if (!passive() || copied < log) return;
  std::lock_guard writer(writer_lock_);
  (void)passive();
}

void LogCheckpointer::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    if (!wanted_cv_.wait(lock, stop, [&] { return wanted_; })) return;
    wanted_ = false;
    lock.unlock();
    checkpoint();
    lock.lock();
    (void)wanted_cv_.wait_for(lock, stop, kPause, [] { return false; });
    if (stop.stop_requested()) return;
  }
}

}  // namespace orv::records
