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

Result<std::string> read_beneath(const std::filesystem::path& dir, const std::filesystem::path& rel);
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
