/*
 * Gives each test a private folder on disk and small helpers that write, read and list files below
 * it, the listing being a sorted set of relative names that compares directly.
 */
#pragma once
// A fresh temporary folder per test, removed afterwards.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace orv::testing {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs this writable, null-terminated
    // buffer rather than a literal.
    std::string templ = (std::filesystem::temp_directory_path() / "orv-test-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    // A test may have taken the folder's permissions away, and remove_all could not empty it then.
    // The error code overloads keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every path below `root`, relative to it; folders end with "/".
inline std::set<std::string> tree(const std::filesystem::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  // An error on opening `root` gives the end iterator, so a missing folder yields an empty set.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); it != std::filesystem::recursive_directory_iterator(); ++it) {
    out.insert(std::filesystem::relative(it->path(), root).string() + (it->is_directory() ? "/" : ""));
  }
  return out;
}

}  // namespace orv::testing
