#pragma once
// How much a package may unpack to. Packages come from third parties, and a few kilobytes of
// archive can declare gigabytes: every install checks the central directory against its limits
// before it writes anything, and counts what it writes against the same limits while writing
// (the reader already stops an entry that runs past its declared size). A package over a limit
// is refused with a text naming that limit, and its install leaves nothing behind.

#include "orv/result.hpp"
#include "orv/zip/zip.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace orv::engines {

inline constexpr std::uint64_t mebibyte = std::uint64_t{1} << 20;

struct PackageLimits {
  std::string_view package_word;      // how the messages name the package
  std::uint64_t max_unpacked_bytes;   // all entries together, as declared and as written
  std::size_t max_entries;            // central-directory entries; 0: no limit
  std::uint64_t ratio_checked_above;  // entries larger than this (unpacked) ...
  std::uint64_t max_ratio;            // ... may unpack to at most this many times their packed size
};

// Every limit of every package kind, in this one place.
inline constexpr PackageLimits skill_package_limits{"技能包", 256 * mebibyte, 20'000, 1 * mebibyte, 200};
inline constexpr PackageLimits engine_package_limits{"引擎包", 4096 * mebibyte, 0, 1 * mebibyte, 200};

// The declared sizes, entry count and each entry's compression ratio against the limits.
// Errors: "{package}解压后超过大小上限 {size}", "{package}条目数 {n} 超过上限 {max}",
// "{package}条目 {name} 的压缩比超过上限 {ratio}:1（大于 {size} 的条目）".
Result<> check_declared_sizes(const zip::Archive& archive, const PackageLimits& limits);

// Counts the bytes written for one package. Each entry's stream goes through `watch`; the
// watched stream fails once the package's total passes the limit.
class UnpackBudget {
 public:
  explicit UnpackBudget(const PackageLimits& limits) : limits_(limits) {}
  UnpackBudget(const UnpackBudget&) = delete;
  UnpackBudget& operator=(const UnpackBudget&) = delete;

  // `entry` counted against this budget; the budget must outlive the returned stream.
  std::unique_ptr<zip::EntryReader> watch(std::unique_ptr<zip::EntryReader> entry);
  // write_zip_entry with the content counted: its errors, or exceeded_text() when the package
  // passed the limit while the entry was written (then exceeded() holds).
  Result<> write_entry(const zip::Entry& entry, std::unique_ptr<zip::EntryReader> content,
                       const std::filesystem::path& target);
  // Whether a watched stream was stopped at the limit (its write failed for that reason).
  bool exceeded() const { return exceeded_; }
  // "{package}解压后超过大小上限 {size}".
  std::string exceeded_text() const;
  // Adds `bytes` to the total; fails with exceeded_text() once the total passes the limit.
  Result<> count(std::uint64_t bytes);

 private:
  const PackageLimits& limits_;
  std::uint64_t written_ = 0;
  bool exceeded_ = false;
};

}  // namespace orv::engines
