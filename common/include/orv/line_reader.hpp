#pragma once
// Buffered line reading on a raw file descriptor (a pipe or standard input): 8 KiB reads, lines
// of any length.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace orv {

class LineReader {
 public:
  // overflow: a line longer than the cap went to the overflow sink (see set_overflow_sink); `line`
  // is empty.
  enum class Status { line, end, error, overflow };

  explicit LineReader(int fd) : fd_(fd) {}
  // Also ends (Status::end) as soon as `wake_fd` turns readable, even while `fd` stays open.
  LineReader(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Replaces `line` with the next line, its "\n" included (a last line may have none).
  Status read_line(std::string& line);

  // Keeps at most this many bytes of each line (the rest up to its end is read and dropped), so a
  // peer that never ends a line cannot fill the memory.
  void set_max_line(std::size_t bytes) noexcept { max_line_ = bytes; }

  // With a sink, a line longer than the cap is not cut but handed over whole, in pieces and in
  // order (the bytes kept so far, then the rest as it is read, its "\n" included), and nothing of
  // it is kept; read_line then gives Status::overflow. Set it before the first read.
  void set_overflow_sink(std::function<void(std::string_view)> sink) { overflow_sink_ = std::move(sink); }

 private:
  static constexpr std::size_t kBufferSize = 8192;
  int fd_;
  int wake_fd_ = -1;
  std::size_t max_line_ = static_cast<std::size_t>(-1);
  std::function<void(std::string_view)> overflow_sink_;
  char buffer_[kBufferSize];
  std::size_t begin_ = 0, end_ = 0;
};

}  // namespace orv
