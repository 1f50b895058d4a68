// The write-ahead log of a running store: appends leave its checkpoints to the store's own
// checkpointer, which copies the log into the database file while appends go on, waits for no
// reader's snapshot, and keeps the log from growing without end while appends never pause.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "store_fixture.hpp"

namespace {

using namespace orv::records;
using orv::records::test_support::StoreTest;

class LogCheckpointTest : public StoreTest {
 protected:
  std::filesystem::path wal() const { return db_path().string() + "-wal"; }

  // The log's checkpoint sequence number (header bytes 12 to 15, big-endian): it goes up each
  // time the writer starts the log over.
  std::uint32_t log_generation() const {
    std::ifstream in(wal(), std::ios::binary);
    unsigned char h[16] = {};
    if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return 0;
    return (std::uint32_t{h[12]} << 24) | (std::uint32_t{h[13]} << 16) | (std::uint32_t{h[14]} << 8) | h[15];
  }

  void append(std::size_t bytes) {
    const std::string data = "{\"content\":\"" + std::string(bytes, 'x') + "\"}";
    auto r = store().append_event("s", "t", "text", data);
    ASSERT_TRUE(r.has_value()) << r.error();
  }

  // Appends one small event at a time (each commit may wake the checkpointer) until `done` holds,
  // for at most a minute.
  bool appending_until(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < give_up) {
      append(10);
      if (done()) return true;
      std::this_thread::yield();
    }
    return false;
  }
};

// A few MB of events: more than one checkpoint's worth of log pages.
constexpr int kEvents = 1500;
constexpr std::size_t kEventBytes = 2000;

TEST_F(LogCheckpointTest, TheLogIsCopiedIntoTheDatabaseFileAndStartedOverOnceAppendsPause) {
  const auto size_before = std::filesystem::file_size(db_path());
  const auto generation = log_generation();
  for (int i = 0; i < kEvents; ++i) append(kEventBytes);
  const auto copied = [&] { return std::filesystem::file_size(db_path()) >= size_before + kEvents * kEventBytes; };
  EXPECT_TRUE(appending_until([&] { return copied() && log_generation() != generation; }))
      << "database file " << std::filesystem::file_size(db_path()) << " bytes, log " << std::filesystem::file_size(wal());
  EXPECT_EQ(count("SELECT COUNT(*) FROM event"), kEvents + count("SELECT COUNT(*) FROM event WHERE length(data) < 50"));
}

TEST_F(LogCheckpointTest, AppendsGoOnBesideAReaderHoldingAnOldSnapshot) {
  const auto generation = log_generation();
  auto read = store().reading([&](sql::Database& reader) -> orv::Result<void> {
    auto events = [&]() -> std::int64_t {
      auto st = reader.prepare("SELECT COUNT(*) FROM event");
      if (!st || !st->step()) return -1;
      return st->column_int(0).value_or(-1);
    };
    const auto before = events();
    for (int i = 0; i < kEvents; ++i) append(kEventBytes);
    EXPECT_GE(before, 0);
    EXPECT_EQ(events(), before) << "the reader's snapshot moved";
    return {};
  });
  ASSERT_TRUE(read.has_value()) << read.error();
  // Once the reader let go, the log is copied and started over.
  EXPECT_TRUE(appending_until([&] { return log_generation() != generation; }));
}

TEST_F(LogCheckpointTest, TheLogStartsOverWhileAppendsNeverPause) {
  const auto generation = log_generation();
  // Without a pause the writer would find the log all copied only by chance; unbounded, these
  // appends would leave a log of over 100 MB.
  int appended = 0;
  while (log_generation() == generation && appended < 25'000) {
    append(4000);
    ++appended;
  }
  EXPECT_NE(log_generation(), generation) << appended << " appends, log " << std::filesystem::file_size(wal());
}

}  // namespace
