#pragma once
// A fresh agent.db in a temporary folder, with a settable clock.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "records/agent_db.hpp"
#include "records/event_store.hpp"
#include "../common/temp_dir.hpp"

namespace orv::records::test_support {

using orv::testing::TempDir;

inline std::string read_file(const std::filesystem::path& p) { return orv::testing::read_text(p); }

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    store_.reset();
    auto opened = open_event_store(db_path(), [this] { return now_.load(); });
    ASSERT_TRUE(opened.has_value()) << opened.error();
    store_ = *opened;
  }

  std::filesystem::path db_path() const { return dir_.path() / "agent.db"; }
  std::filesystem::path transcripts() const { return dir_.path() / "transcripts"; }
  EventStore& store() { return *store_; }

  // Runs one statement through the store's connection (test set-up and inspection).
  void exec(const std::string& sql) {
    auto r = store_->locked([&](sql::Database& db) { return db.exec(sql); });
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error();
  }
  // A session row (general role) whose work directory, a folder of the test's own, is made; its path.
  std::string session_with_work_dir(const std::string& session_id) {
    const std::string work = (dir_.path() / "work").string();
    std::filesystem::create_directories(work);
    auto made = store_->create_session_row(session_id, std::nullopt, "general", work);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    return work;
  }
  std::int64_t count(const std::string& sql) {
    auto r = store_->locked([&](sql::Database& db) -> orv::Result<std::int64_t> {
      auto st = db.prepare(sql);
      if (!st) return orv::fail(st.error());
      auto row = st->step();
      if (!row) return orv::fail(row.error());
      return st->column_int(0);
    });
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error());
    return r.value_or(-1);
  }

  TempDir dir_;
  std::atomic<std::int64_t> now_{1'700'000'000'000};
  std::shared_ptr<EventStore> store_;
};

}  // namespace orv::records::test_support
