#include "workspace/snapshots.hpp"

#include "orv/data_root.hpp"
#include "orv/folder_swap.hpp"
#include "orv/log.hpp"
#include "orv/text.hpp"
#include "orv/unique_fd.hpp"
#include "orv/uuid.hpp"
#include "workspace/work_dir.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>

namespace orv::workspace {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "app_lib::snapshot";

fs::path snapshot_root(const fs::path& work_dir, std::string_view task_id) {
  return work_dir / ".calvane" / "snapshots" / std::string(task_id);
}

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// The names of a folder's entries that are valid text, unreadable entries skipped; the hidden
// copies in progress are not snapshots and never named.
Result<std::vector<std::string>> snapshot_names(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return fail(fmt::format("读快照目录失败：{}", ec.message()));
  std::vector<std::string> names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!text::is_valid_utf8(name) || name.starts_with(snapshot_temp_prefix)) continue;
    names.push_back(name);
  }
  std::stable_sort(names.begin(), names.end());
  return names;
}

// Removes what a restore must clear below (and including) `path`, keeping what no snapshot can
// hold: folders on the skip list and files over 20 MiB. A link is removed, never its target.
// A folder that still holds kept items stays.
void clear_entry(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    log::warn(log_target, "回滚清理 {} 失败（跳过）：{}", data_root::path_text(path), errno_text(errno));
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) {
      log::warn(log_target, "回滚清理 {} 失败（跳过）：{}", data_root::path_text(path), ec.message());
      return;
    }
    std::vector<fs::path> children;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      children.push_back(it->path());
    }
    bool keeps_something = false;
    for (const auto& child : children) {
      struct stat cst {};
      if (::lstat(child.c_str(), &cst) == 0 && S_ISDIR(cst.st_mode) &&
          data_root::is_skipped_dir_name(data_root::path_text(child.filename()))) {
        keeps_something = true;
        continue;
      }
      clear_entry(child);
    }
    if (::rmdir(path.c_str()) != 0 && !(keeps_something || errno == ENOTEMPTY || errno == EEXIST)) {
      log::warn(log_target, "回滚清理 {} 失败（跳过）：{}", data_root::path_text(path), errno_text(errno));
    }
    return;
  }
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > data_root::max_copied_file_bytes) return;
  if (::unlink(path.c_str()) != 0) {
    log::warn(log_target, "回滚清理 {} 失败（跳过）：{}", data_root::path_text(path), errno_text(errno));
  }
}

// Whether the regular files `kept` (in the work folder) and `saved` (in the snapshot) hold the
// same bytes; both are read, never trusted on size and time alone.
bool same_bytes(const fs::path& kept, const fs::path& saved, std::uintmax_t size) {
  UniqueFd a(::open(kept.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  UniqueFd b(::open(saved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (a.get() < 0 || b.get() < 0) return false;
  std::vector<char> left(1 << 16), right(1 << 16);
  std::uintmax_t seen = 0;
  for (;;) {
    const ssize_t n = ::read(a.get(), left.data(), left.size());
    if (n < 0) return false;
    for (ssize_t got = 0; got < n;) {
      const ssize_t m = ::read(b.get(), right.data() + got, static_cast<std::size_t>(n - got));
      if (m <= 0) return false;
      got += m;
    }
    if (n == 0) return ::read(b.get(), right.data(), 1) == 0 && seen == size;
    if (std::memcmp(left.data(), right.data(), static_cast<std::size_t>(n)) != 0) return false;
    seen += static_cast<std::uintmax_t>(n);
  }
}

// Brings `work` back to what `saved` holds. A file whose bytes already match stays where it is
// (only its mode and time are set back), a folder on both sides is walked; everything else is
// cleared as `clear_entry` says and copied back. At the top of the work folder the skip-list
// names stay whatever they are (".calvane" holds the snapshots); below it, skip-list folders.
Result<> restore_tree(const fs::path& saved, const fs::path& work, bool top) {
  std::error_code ec;
  fs::directory_iterator it(work, ec);
  if (ec) return fail(fmt::format("读工作目录失败：{}", ec.message()));
  std::vector<fs::path> entries;
  for (const fs::directory_iterator end; it != end;) {
    entries.push_back(it->path());
    it.increment(ec);
    if (ec) return fail(fmt::format("读条目失败：{}", ec.message()));
  }
  std::unordered_set<std::string> in_place;
  for (const auto& entry : entries) {
    const std::string name = entry.filename().native();
    struct stat here {};
    if (::lstat(entry.c_str(), &here) != 0) continue;
    const bool skipped_name = data_root::is_skipped_dir_name(data_root::path_text(entry.filename()));
    if (skipped_name && (top || S_ISDIR(here.st_mode))) continue;
    struct stat there {};
    const fs::path counterpart = saved / entry.filename();
    const bool has_counterpart = ::lstat(counterpart.c_str(), &there) == 0;
    if (has_counterpart && S_ISDIR(here.st_mode) && S_ISDIR(there.st_mode) && !skipped_name) {
      ::chmod(entry.c_str(), (there.st_mode & 07777) | S_IRWXU);
      if (auto inner = restore_tree(counterpart, entry, false); !inner) return inner;
      in_place.insert(name);
      continue;
    }
    if (has_counterpart && S_ISREG(here.st_mode) && S_ISREG(there.st_mode) && here.st_size == there.st_size &&
        static_cast<std::uintmax_t>(there.st_size) <= data_root::max_copied_file_bytes &&
        same_bytes(entry, counterpart, static_cast<std::uintmax_t>(there.st_size))) {
      if ((here.st_mode & 07777) != (there.st_mode & 07777)) ::chmod(entry.c_str(), there.st_mode & 07777);
      const struct timespec times[2] = {there.st_atim, there.st_mtim};
      ::utimensat(AT_FDCWD, entry.c_str(), times, AT_SYMLINK_NOFOLLOW);
      in_place.insert(name);
      continue;
    }
    clear_entry(entry);
  }
  fs::directory_iterator source(saved, ec);
  if (ec) return fail(fmt::format("读快照目录失败：{}", ec.message()));
  for (const fs::directory_iterator end; source != end;) {
    if (!in_place.contains(source->path().filename().native())) {
      if (auto copied = data_root::copy_dir_entry(source->path(), work / source->path().filename()); !copied) {
        return fail(copied.error());
      }
    }
    source.increment(ec);
    if (ec) return fail(fmt::format("读条目失败：{}", ec.message()));
  }
  return {};
}

// A copy in progress: its hidden folder, held open under an exclusive lock for as long as the
// copy runs. The kernel drops the lock when the process ends, so a copy whose folder is not
// locked belongs to no running create.
class CopyInProgress {
 public:
  static Result<CopyInProgress> start(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0777) != 0) return fail(fmt::format("创建目录失败 {}：{}", data_root::path_text(folder), errno_text(errno)));
    CopyInProgress copy;
    copy.fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (copy.fd_ < 0 || ::flock(copy.fd_, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      std::error_code ec;
      fs::remove_all(folder, ec);
      return fail(fmt::format("创建目录失败 {}：{}", data_root::path_text(folder), errno_text(error)));
    }
    return copy;
  }
  CopyInProgress(CopyInProgress&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  CopyInProgress& operator=(CopyInProgress&&) = delete;
  ~CopyInProgress() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  CopyInProgress() = default;
  int fd_ = -1;
};

// Removes the hidden copies that a create which ended without cleaning up (a crash, a kill) left
// in the task's folder. A copy still locked is in progress in some process and stays; so does one
// whose folder changed in the last minute, which covers the moment between a copy's mkdir and its
// lock.
void sweep_stale_copies(const fs::path& root, std::chrono::seconds min_age) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  std::vector<fs::path> stale;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().string().starts_with(snapshot_temp_prefix)) stale.push_back(it->path());
  }
  const auto now = ::time(nullptr);
  for (const auto& folder : stale) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    const bool old_enough = ::fstat(fd, &st) == 0 && now - st.st_mtime >= min_age.count();
    if (old_enough && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      fs::remove_all(folder, ec);
      if (ec) log::warn(log_target, "清理残留快照副本 {} 失败：{}", data_root::path_text(folder), ec.message());
    }
    ::close(fd);
  }
}

// The characters of a task or snapshot id.
bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

Result<> validate_snapshot_id(std::string_view id) {
  if (id.empty()) return fail("task_id/snapshot 不能为空");
  if (id.size() > max_snapshot_id_bytes) return fail("task_id/snapshot 过长");
  for (char c : id) {
    if (!is_id_char(c)) return fail("task_id/snapshot 含非法字符（仅允许字母、数字、下划线、短横线）");
  }
  return {};
}

std::string snapshot_name(std::int64_t unix_seconds, std::string_view label) {
  // The name must pass validate_snapshot_id, or the snapshot could be made but never restored:
  // the label keeps only ASCII letters, digits, "-" and "_", as far as the length allows.
  std::string name = fmt::format("{}-", unix_seconds < 0 ? 0 : unix_seconds);
  for (char c : label) {
    if (name.size() >= max_snapshot_id_bytes) break;
    if (is_id_char(c)) name.push_back(c);
  }
  return name;
}

Result<std::string> snapshot_create(std::string_view work_dir, std::string_view task_id, std::string_view label,
                                    std::int64_t unix_seconds) {
  if (auto ok = validate_snapshot_id(task_id); !ok) return fail(ok.error());
  auto root_dir = validate_work_dir(work_dir);
  if (!root_dir) return fail(root_dir.error());
  const fs::path root = snapshot_root(*root_dir, task_id);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(fmt::format("创建快照根目录失败：{}", ec.message()));

  sweep_stale_copies(root, stale_copy_age);

  const std::string name = snapshot_name(unix_seconds, label);
  const fs::path temp = root / (std::string(snapshot_temp_prefix) + new_uuid_v4());
  auto in_progress = CopyInProgress::start(temp);
  if (!in_progress) return fail(in_progress.error());
  if (auto copied = data_root::copy_dir_recursive(*root_dir, temp); !copied) {
    fs::remove_all(temp, ec);
    return fail(copied.error());
  }
  auto placed = folder_swap::swap_into_place(temp, root / name);
  if (!placed) {
    fs::remove_all(temp, ec);
    return fail(fmt::format("复制文件 {}：{}", data_root::path_text(root / name), placed.error()));
  }
  if (placed->has_value()) fs::remove_all(**placed, ec);

  auto names = snapshot_names(root);
  if (!names) return fail(names.error());
  for (std::size_t i = 0; i + max_snapshots_per_task < names->size(); ++i) fs::remove_all(root / (*names)[i], ec);
  return name;
}

Result<std::vector<std::string>> snapshot_list(std::string_view work_dir, std::string_view task_id) {
  if (auto ok = validate_snapshot_id(task_id); !ok) return fail(ok.error());
  if (auto ok = check_work_dir(work_dir); !ok) return fail(ok.error());
  const fs::path root = snapshot_root(fs::path(std::string(work_dir)), task_id);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return std::vector<std::string>{};
  return snapshot_names(root);
}

Result<std::string> snapshot_restore(std::string_view work_dir, std::string_view task_id, std::string_view snapshot) {
  if (auto ok = validate_snapshot_id(task_id); !ok) return fail(ok.error());
  if (auto ok = validate_snapshot_id(snapshot); !ok) return fail(ok.error());
  auto root_dir = validate_work_dir(work_dir);
  if (!root_dir) return fail(root_dir.error());
  const fs::path folder = snapshot_root(*root_dir, task_id) / std::string(snapshot);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(folder, ec))) return fail(fmt::format("快照不存在：{}", snapshot));

  if (auto restored = restore_tree(folder, *root_dir, true); !restored) return fail(restored.error());
  return std::string(snapshot);
}

}  // namespace orv::workspace
