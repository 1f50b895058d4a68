// Line reading on pipes: line limits, the wake descriptor; and the process helpers the tool-server
// client relies on (standard error into a given descriptor, exit status without reaping).
#include "orv/line_reader.hpp"
#include "orv/process.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

namespace orv {
namespace {

// The cap of 3 counts the newline when it is returned: "xy\n" is exactly 3 bytes and stays whole,
// while "abcdef\n" gives "abc" and loses the rest together with its newline.
TEST(LineReader, LongLinesAreCutAndTheRestDropped) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  process::UniqueFd r(p[0]), w(p[1]);
  ASSERT_TRUE(process::write_all(w.get(), "abcdef\nxy\nlast"));
  // Closing the only write end gives the reader its end of file; without that, the unfinished
  // "last" would leave it waiting for more.
  w.reset();
  LineReader reader(r.get());
  reader.set_max_line(3);
  std::string line;
  ASSERT_EQ(reader.read_line(line), LineReader::Status::line);
  EXPECT_EQ(line, "abc");
  ASSERT_EQ(reader.read_line(line), LineReader::Status::line);
  EXPECT_EQ(line, "xy\n");
  ASSERT_EQ(reader.read_line(line), LineReader::Status::line);
  EXPECT_EQ(line, "las");
  EXPECT_EQ(reader.read_line(line), LineReader::Status::end);
}

TEST(LineReader, WithASinkALongLineIsHandedOverWholeAndNothingKept) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  process::UniqueFd r(p[0]), w(p[1]);
  // Long enough to need several reads, yet below the usual 64 KiB capacity of a Linux pipe, so
  // write_all can finish before anyone reads. A line beyond that capacity would block the test
  // here.
  const std::string long_line(20000, 'x');
  ASSERT_TRUE(process::write_all(w.get(), "abc\n" + long_line + "\nnext\nabcd"));
  w.reset();
  LineReader reader(r.get());
  reader.set_max_line(3);
  std::string spilled;
  int pieces = 0;
  reader.set_overflow_sink([&](std::string_view piece) {
    spilled += piece;
    ++pieces;
  });
  std::string line;
  ASSERT_EQ(reader.read_line(line), LineReader::Status::line);  // exactly the cap still fits
  EXPECT_EQ(line, "abc");
  ASSERT_EQ(reader.read_line(line), LineReader::Status::overflow);
  EXPECT_TRUE(line.empty());
  // The sink also gets the newline, so the joined pieces equal the input line byte for byte.
  EXPECT_EQ(spilled, long_line + "\n");
  EXPECT_GT(pieces, 2);  // streamed, not gathered first
  spilled.clear();
  ASSERT_EQ(reader.read_line(line), LineReader::Status::overflow);  // "next" is one byte too long
  EXPECT_EQ(spilled, "next\n");
  spilled.clear();
  ASSERT_EQ(reader.read_line(line), LineReader::Status::overflow);  // a last line without its end
  EXPECT_EQ(spilled, "abcd");
  EXPECT_EQ(reader.read_line(line), LineReader::Status::end);
}

TEST(LineReader, TheWakeDescriptorEndsAWaitingRead) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  process::UniqueFd r(p[0]), w(p[1]);
  // The counter starts at zero, so the descriptor is not readable until the thread below writes to
  // it.
  process::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  ASSERT_TRUE(process::write_all(w.get(), "one\n"));
  LineReader reader(r.get(), wake.get());
  std::string line;
  ASSERT_EQ(reader.read_line(line), LineReader::Status::line);
  EXPECT_EQ(line, "one\n");
  // The delay gives the second read time to start waiting. Should the write come first, the
  // eventfd simply stays readable, so the test does not hang on the timing.
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // An eventfd takes its increment as an eight-byte integer; a shorter write would fail with
    // EINVAL.
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(wake.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  });
  EXPECT_EQ(reader.read_line(line), LineReader::Status::end);  // the write end is still open
  waker.join();
}

TEST(Process, StandardErrorIntoAGivenDescriptorAndPeekWithoutReaping) {
  testing::TempDir dir;
  const auto log = dir / "err.log";
  process::UniqueFd file(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  process::SpawnOptions o;
  o.argv = {"sh", "-c", "echo to-stderr >&2; exit 3"};
  // The log was opened close-on-exec, so the child can reach it just through the standard error
  // that spawn sets up from this descriptor.
  o.stderr_mode = process::Stdio::fd;
  o.stderr_fd = file.get();
  auto child = process::spawn(o);
  ASSERT_TRUE(child);
  std::optional<process::ExitStatus> peeked;
  // peek answers at once, with nothing while the child runs, so it is polled: 500 rounds of 10 ms
  // allow about 5 s on a slow machine.
  for (int i = 0; i < 500 && !peeked; ++i) {
    peeked = child->peek();
    if (!peeked) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(peeked);
  EXPECT_EQ(peeked->code, 3);
  // Still reapable: peek left the child to wait().
  auto waited = child->wait();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->code, 3);
  EXPECT_EQ(testing::read_text(log), "to-stderr\n");
}

}  // namespace
}  // namespace orv
