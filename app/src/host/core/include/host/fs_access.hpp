#pragma once
// File access beneath a folder: every path is opened relative to the folder with
// openat2(RESOLVE_BENEATH), so ".." and links that lead out of it fail, whatever the text.

#include "orv/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orv::host {

// The part of `path` below `dir` (both absolute), or an error when it is not below it.
Result<std::filesystem::path> relative_beneath(const std::filesystem::path& dir, const std::filesystem::path& path);

// A regular file's bytes, refused when it holds more than `max_bytes` (by its size, and while it
// is read, should it grow). The path, beneath a folder or on its own, is opened without blocking:
// a FIFO in a file's place is refused, never waited on.
Result<std::string> read_beneath(const std::filesystem::path& dir, const std::filesystem::path& rel,
                                 std::uint64_t max_bytes);
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);
bool exists_beneath(const std::filesystem::path& dir, const std::filesystem::path& rel);

// Writes through a temporary file in the same folder and a rename: readers see the old or the
// new content, never a part. The folder must exist.
Result<> write_beneath(const std::filesystem::path& dir, const std::filesystem::path& rel, std::string_view bytes);

// Creates the folder (and its missing parents when `recursive`).
Result<> mkdir_beneath(const std::filesystem::path& dir, const std::filesystem::path& rel, bool recursive);

struct DirEntry {
  std::string name;
  bool is_directory = false;
  bool is_file = false;
  bool is_symlink = false;
};
Result<std::vector<DirEntry>> list_beneath(const std::filesystem::path& dir, const std::filesystem::path& rel);

}  // namespace orv::host
