// The logging sinks: line layout, level filter, the size-capped file with kept rotations.

#include "orv/log.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <set>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::log::Level;

namespace {

// sys_days counts days in UTC, so the expected texts and file names do not depend on the time zone
// of the machine.
std::chrono::system_clock::time_point at(int h, int m, int s) {
  // 2026-03-05 UTC
  return std::chrono::sys_days{std::chrono::year{2026} / 3 / 5} + std::chrono::hours(h) + std::chrono::minutes(m) +
         std::chrono::seconds(s);
}

// A set makes the comparisons independent of the order in which directory_iterator lists entries,
// which is unspecified.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace

TEST(Log, LineLayoutIsUtcWithUpperCaseLevel) {
  // The extra 999 ms must be cut off, not rounded up: the line still reads 01:02:03.
  const orv::log::Record record{Level::warn, "app_lib", "[hotkey] 全局快捷键注册失败", at(1, 2, 3) + 999ms};
  EXPECT_EQ(orv::log::format_line(record), "[2026-03-05][01:02:03][WARN][app_lib] [hotkey] 全局快捷键注册失败");
  EXPECT_EQ(orv::log::level_name(Level::error), "ERROR");
  EXPECT_EQ(orv::log::level_name(Level::trace), "TRACE");
}

TEST(Log, LevelFilterAndTargetsInOrder) {
  std::vector<std::string> seen;
  auto first = orv::log::make_callback_sink([&](Level, std::string_view t, std::string_view m) {
    seen.push_back("1:" + std::string(t) + ":" + std::string(m));
  });
  // This sink logs from inside its own call. The nested record must reach neither sink; otherwise
  // "seen" would gain entries for target "x", or the calls would recurse without end.
  auto second = orv::log::make_callback_sink([&](Level, std::string_view, std::string_view m) {
    seen.push_back("2:" + std::string(m));
    orv::log::info("x", "a target that logs is not re-entered");
  });
  orv::log::info("t", "before install is dropped");
  orv::log::install({Level::info, {first}});
  // Added after the first sink, so each record that passes the filter shows up in "seen" as a "1:"
  // entry followed by a "2:" entry.
  orv::log::add_sink(second);
  EXPECT_TRUE(orv::log::enabled(Level::info));
  EXPECT_FALSE(orv::log::enabled(Level::debug));
  orv::log::debug("t", "dropped");
  orv::log::trace("t", "dropped");
  orv::log::info("t", "n={}", 1);
  orv::log::warn("t", "w");
  orv::log::error("t", "e");
  // The level can change while the sinks stay installed: the same debug call that was dropped
  // above now passes.
  orv::log::set_max_level(Level::debug);
  orv::log::debug("t", "now passes");
  orv::log::uninstall();
  orv::log::error("t", "after uninstall is dropped");
  EXPECT_EQ(seen, (std::vector<std::string>{"1:t:n=1", "2:n=1", "1:t:w", "2:w", "1:t:e", "2:e", "1:t:now passes",
                                            "2:now passes"}));
}

TEST(Log, FileRotatesAtTheLimitAndKeepsEveryRotatedFile) {
  orv::testing::TempDir tmp;
  const fs::path folder = tmp / "logs" / "nested";  // created by the sink
  auto now = at(13, 7, 9);
  orv::log::FileSinkOptions options;
  options.folder = folder;
  options.max_bytes = 200;
  // The lambda reads "now" by reference, so the test can move the sink's clock later. The records
  // carry midnight instead, which shows that the rotated names come from this clock and not from
  // the record.
  options.now = [&] { return now; };
  auto sink = orv::log::make_file_sink(options);
  ASSERT_TRUE(sink) << sink.error();

  const std::string message(40, 'x');  // 40 + 39 bytes of layout = one 79-byte line
  const orv::log::Record record{Level::info, "app_lib", message, at(0, 0, 0)};
  const std::string line = orv::log::format_line(record) + "\n";
  // Date 12, time 10, level 6, target 9, one space and the newline make the 39 bytes of layout.
  // The sizes below rest on this sum, so a change of layout must stop the test here.
  ASSERT_EQ(line.size(), 79u);
  for (int i = 0; i < 2; ++i) (*sink)->write(record);  // 158 bytes
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"calvane.log"}));
  (*sink)->write(record);  // would make 237 > 200: rotate first
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"calvane.log", "calvane_2026-03-05_13-07-09.log"}));
  // The rotated file holds the two earlier lines (2 x 79 = 158), and the third line opens the new
  // one.
  EXPECT_EQ(fs::file_size(folder / "calvane_2026-03-05_13-07-09.log"), 158u);
  EXPECT_EQ(orv::testing::read_text(folder / "calvane.log"), line);

  // A second rotation within the same second never replaces the first one.
  for (int i = 0; i < 2; ++i) (*sink)->write(record);
  // The live file held one line, so the first write brings it to 158 bytes and the second forces a
  // rotation. The clock has not moved, so the name is already taken and gets the suffix _1.
  EXPECT_EQ(names_in(folder), (std::set<std::string>{"calvane.log", "calvane_2026-03-05_13-07-09.log",
                                                     "calvane_2026-03-05_13-07-09_1.log"}));
  now = at(23, 59, 59);
  for (int i = 0; i < 2; ++i) (*sink)->write(record);
  EXPECT_TRUE(fs::exists(folder / "calvane_2026-03-05_23-59-59.log"));
  // The same pair of writes rotates once more under the new time: three rotated files plus the
  // live one.
  EXPECT_EQ(names_in(folder).size(), 4u);
  for (const auto& name : names_in(folder)) EXPECT_LE(fs::file_size(folder / name), 200u) << name;
}

TEST(Log, ExistingFullFileIsRotatedOnTheFirstWriteAndReopenedForAppend) {
  orv::testing::TempDir tmp;
  orv::testing::write_text(tmp / "calvane.log", "earlier run\n");
  // The default size limit is far above these few bytes, so the first sink appends to what an
  // earlier run left.
  orv::log::FileSinkOptions options;
  options.folder = tmp.path();
  auto sink = orv::log::make_file_sink(options);
  ASSERT_TRUE(sink);
  (*sink)->write({Level::error, "t", "m", at(0, 0, 0)});
  EXPECT_EQ(orv::testing::read_text(tmp / "calvane.log"), "earlier run\n[2026-03-05][00:00:00][ERROR][t] m\n");

  // With a cap of 5 bytes the existing file is already too big and moves aside on the first write.
  // The new line alone is longer than the cap too, but it is still written, and there are just two
  // files afterwards.
  options.max_bytes = 5;
  auto small = orv::log::make_file_sink(options);
  ASSERT_TRUE(small);
  (*small)->write({Level::error, "t", "m", at(0, 0, 0)});
  EXPECT_EQ(names_in(tmp.path()).size(), 2u);
}

TEST(Log, FileSinkInAFolderThatCannotExistIsAnError) {
  orv::testing::TempDir tmp;
  orv::testing::write_text(tmp / "file", "x");
  orv::log::FileSinkOptions options;
  // The parent is a regular file, so the folder cannot be created; the error is the system's text
  // for ENOTDIR.
  options.folder = tmp / "file" / "logs";
  auto sink = orv::log::make_file_sink(options);
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error(), "Not a directory");
}

TEST(Log, AppLoggingWritesTheFileAndStandardOutput) {
  orv::testing::TempDir tmp;
  ASSERT_TRUE(orv::log::install_app_logging(tmp / "root"));
  ::testing::internal::CaptureStdout();
  orv::log::info("app_lib", "[agent] EventStore 已初始化: {}", "/x/agent.db");
  orv::log::debug("app_lib", "filtered");
  const std::string out = ::testing::internal::GetCapturedStdout();
  orv::log::uninstall();
  const std::string file = orv::testing::read_text(tmp / "root" / "calvane.log");
  // Both sinks must produce the same bytes. The next check looks for a part of the line, since the
  // real clock makes the timestamp unpredictable.
  EXPECT_EQ(file, out);
  EXPECT_NE(file.find("][INFO][app_lib] [agent] EventStore 已初始化: /x/agent.db\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("filtered"), std::string::npos);

  // A file stands where the log folder should be. The install reports the failure but still leaves
  // a working logger, which has to be uninstalled because the logging state is global and would
  // carry over into later tests.
  orv::testing::write_text(tmp / "blocker", "x");
  const auto failed = orv::log::install_app_logging(tmp / "blocker");
  EXPECT_FALSE(failed);
  EXPECT_TRUE(orv::log::enabled(Level::info)) << "standard output still works";
  orv::log::uninstall();
}

TEST(Log, ConsoleLoggingKeepsStandardOutputClean) {
  orv::log::install_console_logging();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  orv::log::warn("webhand", "[bridge] down");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Uninstalled before the checks, so a failed one does not leave the console sink behind.
  orv::log::uninstall();
  EXPECT_EQ(out, "");
  EXPECT_NE(err.find("[WARN][webhand] [bridge] down"), std::string::npos);
}
