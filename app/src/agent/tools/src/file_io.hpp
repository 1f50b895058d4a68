#pragma once
// File helpers of the file tools (private): a line reader that validates UTF-8 as it streams,
// and the whole-file replacement that never leaves a half-written file.
//
// Only regular files are read or replaced: a FIFO, a device or a socket is refused before any
// read or write (opened without blocking, so a FIFO without a writer cannot hold the call), since
// such a "file" may never end or never answer. Every loop stops at the call's cancel, failing with
// kCancelled.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cancel_token.hpp"
#include "orv/result.hpp"
#include "orv/unique_fd.hpp"

namespace orv::tools::detail {

inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// True when the call was abandoned.
inline bool cancelled(const agent::CancelToken* cancel) { return cancel && cancel->fired(); }

// "不是普通文件（命名管道）" and the like, for a file type other than regular file and folder.
std::string not_regular_text(unsigned mode);

// Opens the regular file at `path` for reading (links followed). A folder fails with the system's
// EISDIR text; any other non-regular file with not_regular_text.
orv::Result<UniqueFd> open_regular(const std::string& path);

// Streams a file line by line through a fixed buffer. A line ends at a line feed (removed, with
// one carriage return right before it); a last line without one is still a line. Every line is
// checked as UTF-8 whole, also where only part of it is kept.
class LineReader {
 public:
  LineReader(int fd, const agent::CancelToken* cancel);
  enum class Got { line, end, error };  // a cancel is an error whose text is kCancelled
  // Reads the next line, keeping at most `keep` of its bytes in `out` (replaced); `whole` tells
  // whether all of it was kept. On error, `error` holds the reason.
  Got next(std::string& out, std::size_t keep, bool& whole, std::string& error);

 private:
  bool fill(std::string& error);
  int fd_;
  const agent::CancelToken* cancel_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// Reads `fd` to its end, or stops once more than `max_bytes` (0: no limit) have come, with
// `over_limit` set. Errors are os_error_text texts (memory running out is ENOMEM's), or kCancelled.
orv::Result<std::string> read_to_end(int fd, const agent::CancelToken* cancel, std::uint64_t max_bytes,
                                     bool& over_limit);

// Reads a whole regular file (open_regular, then read_to_end without a limit).
orv::Result<std::string> read_whole_file(const std::string& path, const agent::CancelToken* cancel);

// Replaces the content of the file at `path` with the pieces, one after another: written to a
// temporary file in the same folder, flushed to disk, then renamed over the target, so the target
// holds either its old or its new content, never a mix. An existing target keeps its mode (and
// owner, where allowed); a symbolic link is followed and the file it names is replaced. Where
// the folder itself cannot be written but the file can, the file is rewritten in place. Something
// other than a regular file at the target is refused; a cancel leaves the target untouched.
orv::Result<void> replace_file(const std::string& path, std::span<const std::string_view> pieces,
                               const agent::CancelToken* cancel);

// Reads the regular file back and compares it with the pieces. Ok(true) when equal.
orv::Result<bool> file_equals(const std::string& path, std::span<const std::string_view> pieces,
                              const agent::CancelToken* cancel);

}  // namespace orv::tools::detail
