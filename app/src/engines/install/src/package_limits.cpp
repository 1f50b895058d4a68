/*
 * Applies one set of limits at two moments: check_declared_sizes judges what the archive claims,
 * and UnpackBudget counts what its streams really deliver. write_entry wraps the entry's stream,
 * and each read then passes through count before the writer sees the data. The total runs across
 * entries, so one budget must serve the whole package.
 */
#include "engines/package_limits.hpp"

#include "engines/zip_entry.hpp"

#include <fmt/format.h>

#include <limits>

namespace orv::engines {

namespace {

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t gibibyte = mebibyte << 10;
  // Takes the largest unit that divides evenly: 4096 MiB prints as "4 GiB", 256 MiB stays in MiB.
  if (bytes % gibibyte == 0) return fmt::format("{} GiB", bytes / gibibyte);
  if (bytes % mebibyte == 0) return fmt::format("{} MiB", bytes / mebibyte);
  return fmt::format("{} 字节", bytes);
}

// Whether size is more than max_ratio times compressed (without overflowing the product).
bool ratio_too_high(std::uint64_t size, std::uint64_t compressed, std::uint64_t max_ratio) {
  // A product beyond 64 bits exceeds any possible size, so false is exact. max_ratio must not be
  // zero. At 200, 10,000 packed bytes allow 2,000,000.
  if (compressed > std::numeric_limits<std::uint64_t>::max() / max_ratio) return false;
  return size > compressed * max_ratio;
}

class WatchedEntry final : public zip::EntryReader {
 public:
  WatchedEntry(std::unique_ptr<zip::EntryReader> inner, UnpackBudget& budget)
      : inner_(std::move(inner)), budget_(budget) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    auto n = inner_->read(out);
    if (!n) return n;
    // Failing here withholds the piece that crosses the limit from the writer.
    if (auto counted = budget_.count(*n); !counted) return fail(counted.error());
    return n;
  }

 private:
  std::unique_ptr<zip::EntryReader> inner_;
  UnpackBudget& budget_;
};

}  // namespace

Result<> check_declared_sizes(const zip::Archive& archive, const PackageLimits& limits) {
  if (limits.max_entries != 0 && archive.size() > limits.max_entries) {
    return fail(fmt::format("{}条目数 {} 超过上限 {}", limits.package_word, archive.size(), limits.max_entries));
  }
  std::uint64_t total = 0;
  for (const auto& entry : archive.entries()) {
    if (entry.size > limits.ratio_checked_above &&
        ratio_too_high(entry.size, entry.compressed_size, limits.max_ratio)) {
      return fail(fmt::format("{}条目 {} 的压缩比超过上限 {}:1（大于 {} 的条目）", limits.package_word, entry.name,
                              limits.max_ratio, size_text(limits.ratio_checked_above)));
    }
    // total never exceeds the limit, so this subtraction cannot wrap, whereas adding a huge
    // declared size could.
    if (entry.size > limits.max_unpacked_bytes - total) {
      return fail(fmt::format("{}解压后超过大小上限 {}", limits.package_word, size_text(limits.max_unpacked_bytes)));
    }
    total += entry.size;
  }
  return {};
}

std::string UnpackBudget::exceeded_text() const {
  return fmt::format("{}解压后超过大小上限 {}", limits_.package_word, size_text(limits_.max_unpacked_bytes));
}

Result<> UnpackBudget::count(std::uint64_t bytes) {
  // Refused bytes are not added, which keeps written_ within the limit.
  if (bytes > limits_.max_unpacked_bytes - written_) {
    exceeded_ = true;
    return fail(exceeded_text());
  }
  written_ += bytes;
  return {};
}

std::unique_ptr<zip::EntryReader> UnpackBudget::watch(std::unique_ptr<zip::EntryReader> entry) {
  return std::make_unique<WatchedEntry>(std::move(entry), *this);
}

Result<> UnpackBudget::write_entry(const zip::Entry& entry, std::unique_ptr<zip::EntryReader> content,
                                   const std::filesystem::path& target) {
  auto watched = watch(std::move(content));
  auto written = write_zip_entry(entry, *watched, target);
  // The writer reports a stopped stream as a write failure, so the limit's own text replaces it.
  if (!written && exceeded_) return fail(exceeded_text());
  return written;
}

}  // namespace orv::engines
