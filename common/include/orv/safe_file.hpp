#pragma once
// Whole-file reads and writes of files that sit in folders outside the program's control (a
// user's work directory): a link is never followed, only a regular file is read (a FIFO or a
// device would block or never end), and a write replaces the file in one step through a
// temporary file and a rename, so a failed write leaves the old content whole.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "orv/result.hpp"

namespace orv::safe_file {

// The whole content of a file the program keeps itself (a link there is followed); nothing when
// it cannot be opened or read.
std::optional<std::string> read_whole(const std::filesystem::path& path);

// Up to max_bytes from the start of the regular file at path (a link there is refused).
orv::Result<std::string> read_regular(const std::filesystem::path& path, std::size_t max_bytes);

// Whether something exists at path, the path itself not followed when it is a link.
bool exists_no_follow(const std::filesystem::path& path);

// Replaces the file at path with data: written to a new temporary file beside it, flushed, then
// renamed over it. Refused when something other than a regular file (a link, a folder, a FIFO)
// is there.
orv::Result<void> replace_regular(const std::filesystem::path& path, std::string_view data);

}  // namespace orv::safe_file
