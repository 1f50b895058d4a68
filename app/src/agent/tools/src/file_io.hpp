#pragma once
// File helpers of the file tools (private): a line reader that validates UTF-8 as it streams,
// and the whole-file replacement that never leaves a half-written file.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orv/result.hpp"

namespace orv::tools::detail {

inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

// Streams a file line by line through a fixed buffer. A line ends at a line feed (removed, with
// one carriage return right before it); a last line without one is still a line. Every line is
// checked as UTF-8 whole, also where only part of it is kept.
class LineReader {
 public:
  explicit LineReader(int fd);
  enum class Got { line, end, error };
  // Reads the next line, keeping at most `keep` of its bytes in `out` (replaced); `whole` tells
  // whether all of it was kept. On error, `error` holds the reason.
  Got next(std::string& out, std::size_t keep, bool& whole, std::string& error);

 private:
  bool fill(std::string& error);
  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// Reads a whole file. Errors are os_error_text texts.
orv::Result<std::string> read_whole_file(const std::string& path);

// Replaces the content of the file at `path` with the pieces, one after another: written to a
// temporary file in the same folder, flushed to disk, then renamed over the target, so the target
// holds either its old or its new content, never a mix. An existing target keeps its mode (and
// owner, where allowed); a symbolic link is followed and the file it names is replaced. Where
// the folder itself cannot be written but the file can, the file is rewritten in place.
orv::Result<void> replace_file(const std::string& path, std::span<const std::string_view> pieces);

// Reads the file back and compares it with the pieces. Ok(true) when equal.
orv::Result<bool> file_equals(const std::string& path, std::span<const std::string_view> pieces);

}  // namespace orv::tools::detail
