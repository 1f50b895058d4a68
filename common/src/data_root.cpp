#include "orv/data_root.hpp"

#include "orv/log.hpp"
#include "orv/safe_file.hpp"
#include "orv/text.hpp"
#include "orv/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <array>
#include <fstream>
#include <mutex>

namespace orv::data_root {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "app_lib::data_root";

// An environment value that is set and valid text.
std::optional<std::string> env_text(const platform::Host& host, std::string_view name) {
  auto value = host.env(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

bool is_absolute_text(std::string_view value) { return !value.empty() && value.front() == '/'; }

bool write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  return !out.fail();
}

// Whether this user can keep the data root on the drive: its folder is there and writable, or
// the user may create it (a root-owned or read-only mount passes the free-space test but would
// leave the program without its log, crash folder and database).
bool can_hold_data_root(const fs::path& drive) {
  const fs::path folder = drive / drive_folder_name;
  std::error_code ec;
  if (fs::exists(folder, ec)) {
    return fs::is_directory(folder, ec) && ::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
  }
  return ::faccessat(AT_FDCWD, drive.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

std::optional<fs::path> scan_drives(const platform::Host& host) {
  std::optional<fs::path> best;
  std::uint64_t best_free = 0;
  for (const auto& drive : host.fixed_drives()) {
    const auto free = host.free_bytes(drive);
    if (!free || *free < min_drive_free_bytes) continue;
    if (!can_hold_data_root(drive)) continue;
    if (!best || *free > best_free) {
      best = drive;
      best_free = *free;
    }
  }
  if (!best) return std::nullopt;
  return *best / drive_folder_name;
}

std::string fallback_name(const platform::Host& host) {
  const auto dir = app_data_dir(host);
  return dir ? path_text(*dir) : std::string("app data dir");
}

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Removes what sits at `path` unless it is a real folder (a link is removed, never its target).
// Answers 0, or the errno of a removal that failed.
int clear_non_folder(const fs::path& path, bool& is_folder) {
  struct stat st {};
  is_folder = false;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(st.st_mode)) {
    is_folder = true;
    return 0;
  }
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

// Copies the regular file `from` to `to`, never through a link at either end, keeping its mode
// and modification time. Answers 0, or the errno of the step that failed. A file that turned out
// not to be regular, or to be over the size limit, when opened is left out (`skipped`).
int copy_regular_file(const fs::path& from, const fs::path& to, bool& skipped) {
  skipped = false;
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return errno;
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > max_copied_file_bytes) {
    skipped = true;
    return 0;
  }
  bool is_folder = false;
  if (int e = clear_non_folder(to, is_folder)) return e;
  if (is_folder) return EISDIR;
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return errno;
  bool plain_copy = false;
  for (;;) {
    ssize_t n = plain_copy ? 0 : ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (!plain_copy && n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      plain_copy = true;
      continue;
    }
    if (plain_copy) {
      char buffer[1 << 16];
      n = ::read(in.get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
        if (w < 0) {
          if (errno == EINTR) continue;
          return errno;
        }
        done += w;
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
  }
  (void)::fchmod(out.get(), st.st_mode & 07777);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out.get(), times);
  if (::close(out.release()) != 0) return errno;
  return 0;
}

// Copies the link `from` as a link to the same target text (the target is never looked at).
int copy_link(const fs::path& from, const fs::path& to) {
  std::string target(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return errno;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);
  }
  bool is_folder = false;
  if (int e = clear_non_folder(to, is_folder)) return e;
  if (is_folder) return EISDIR;
  return ::symlink(target.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Makes `path` a real folder: a link in its way is removed first (so nothing is ever written
// through a link), an existing folder is kept, a file in its way is an error.
int make_folder(const fs::path& path, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    if (S_ISLNK(st.st_mode) && ::unlink(path.c_str()) != 0) return errno;
  }
  if (::mkdir(path.c_str(), (mode & 07777) | S_IRWXU) != 0) return errno;
  return 0;
}

// Copies `source` into `destination`, never descending into `guard` (the copy's own destination
// root, which may lie inside the source). Nothing is followed: a link is copied as a link; FIFOs,
// sockets and devices are left out.
Result<> copy_tree(const fs::path& source, const fs::path& destination, const fs::path& guard);

// Copies one entry of a tree to `target`, as `copy_tree` does for each of its entries.
Result<> copy_entry(const fs::path& entry_path, const fs::path& target, const fs::path& guard) {
  const std::string name = path_text(entry_path.filename());
  struct stat st {};
  const bool known = ::lstat(entry_path.c_str(), &st) == 0;
  if (known && S_ISDIR(st.st_mode)) {
    std::error_code same_ec;
    const bool is_own_destination = fs::equivalent(entry_path, guard, same_ec);
    if (!is_skipped_dir_name(name) && !is_own_destination) {
      if (int e = make_folder(target, st.st_mode)) return fail("创建目录失败 " + path_text(target) + "：" + errno_text(e));
      if (auto copied = copy_tree(entry_path, target, guard); !copied) return copied;
    }
  } else if (known && S_ISLNK(st.st_mode)) {
    if (int e = copy_link(entry_path, target)) return fail("复制文件 " + path_text(entry_path) + "：" + errno_text(e));
  } else if (!known || S_ISREG(st.st_mode)) {
    if (!known || static_cast<std::uintmax_t>(st.st_size) <= max_copied_file_bytes) {
      bool skipped = false;
      if (int e = copy_regular_file(entry_path, target, skipped)) {
        return fail("复制文件 " + path_text(entry_path) + "：" + errno_text(e));
      }
    }
  }
  // FIFOs, sockets and devices: nothing to copy.
  return {};
}

Result<> copy_tree(const fs::path& source, const fs::path& destination, const fs::path& guard) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return fail("创建目录失败 " + path_text(destination) + "：" + ec.message());
  fs::directory_iterator it(source, ec);
  if (ec) return fail("读目录失败 " + path_text(source) + "：" + ec.message());
  for (const fs::directory_iterator end; it != end;) {
    if (auto copied = copy_entry(it->path(), destination / it->path().filename(), guard); !copied) return copied;
    it.increment(ec);
    if (ec) return fail("读条目失败：" + ec.message());
  }
  return {};
}

// Two first calls at once would run two migrations into one folder: one at a time.
std::mutex& ensure_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string path_text(const fs::path& path) { return text::to_valid_utf8(path.native()); }

bool is_skipped_dir_name(std::string_view name) {
  static constexpr std::array<std::string_view, 6> skipped = {".git",     "dist",        "target",
                                                              ".calvane", "__pycache__", "node_modules"};
  for (auto s : skipped)
    if (s == name) return true;
  return false;
}

std::optional<fs::path> legacy_data_dir(const platform::Host& host) {
  auto base = host.roaming_app_data_dir();
  if (!base || !text::is_valid_utf8(base->native())) return std::nullopt;
  return *base / legacy_folder_name;
}

std::optional<fs::path> app_data_dir(const platform::Host& host) {
  auto base = host.roaming_app_data_dir();
  if (!base) return std::nullopt;
  return *base / app_identifier;
}

std::optional<fs::path> resolve_data_root(const platform::Host& host, Logging logging) {
  if (auto value = env_text(host, "QV_DATA_ROOT"); value && is_absolute_text(*value)) {
    std::error_code ec;
    fs::create_directories(*value, ec);
    if (!ec && fs::is_directory(*value, ec)) return fs::path(*value);
    if (logging == Logging::on)
      log::error(log_target, "[qv_data_root] QV_DATA_ROOT={} 无法创建/访问，跳过此选项", *value);
  }
  if (auto legacy = legacy_data_dir(host)) {
    if (auto content = safe_file::read_whole(*legacy / pointer_file_name); content && text::is_valid_utf8(*content)) {
      const auto trimmed = text::trim_unicode_space(*content);
      if (is_absolute_text(trimmed)) return fs::path(std::string(trimmed));
    }
  }
  return scan_drives(host);
}

std::optional<fs::path> ensure_data_root(const platform::Host& host) {
  std::lock_guard lock(ensure_mutex());
  const auto root = resolve_data_root(host);
  if (!root) return std::nullopt;

  std::error_code ec;
  fs::create_directories(*root, ec);
  if (ec || !fs::is_directory(*root, ec)) {
    log::warn(log_target, "[qv_data_root] 无法创建数据目录 {}，回退到 {}", path_text(*root), fallback_name(host));
    return std::nullopt;
  }

  const fs::path probe = *root / write_probe_name;
  if (!write_file(probe, "ok")) {
    log::warn(log_target, "[qv_data_root] 数据目录 {} 不可写，回退到 {}", path_text(*root), fallback_name(host));
    return std::nullopt;
  }
  fs::remove(probe, ec);

  const fs::path marker = *root / migrated_marker_name;
  std::error_code marker_ec;
  (void)fs::status(marker, marker_ec);
  if (marker_ec || !fs::exists(marker, marker_ec)) {
    if (const auto legacy = legacy_data_dir(host)) {
      std::error_code e1, e2;
      const bool has_trigger = fs::exists(*legacy / "sidecar" / "opencode.db", e1) ||
                               fs::exists(*legacy / "sidecar" / "auth.json", e2);
      if (has_trigger && legacy->lexically_normal() != root->lexically_normal()) {
        const auto migrated = migrate_legacy_data(*legacy, *root);
        if (!migrated) {
          log::error(log_target, "[qv_data_root] 迁移失败 {}，回退到旧 {}: {}", path_text(*legacy),
                     fallback_name(host), migrated.error());
          return std::nullopt;
        }
        log::info(log_target, "[qv_data_root] 从 {} 迁移 {} 项到 {}", path_text(*legacy), *migrated, path_text(*root));
      }
    }
    (void)write_file(marker, "1");
  }

  if (const auto legacy = legacy_data_dir(host)) {
    const fs::path pointer = *legacy / pointer_file_name;
    std::error_code pointer_ec;
    if (!fs::exists(fs::symlink_status(pointer, pointer_ec))) {
      fs::create_directories(*legacy, pointer_ec);
      (void)write_file(pointer, path_text(*root));
    }
  }
  return root;
}

Result<std::uint64_t> migrate_legacy_data(const fs::path& legacy, const fs::path& root) {
  std::error_code ec;
  (void)fs::status(legacy, ec);
  if (ec || !fs::exists(legacy, ec)) return std::uint64_t{0};
  if (auto copied = copy_tree(legacy, root, root); !copied) return fail(copied.error());
  return count_files_recursive(root).value_or(0);
}

Result<> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  return copy_tree(source, destination, destination);
}

Result<> copy_dir_entry(const fs::path& entry, const fs::path& target) { return copy_entry(entry, target, target); }

Result<std::uint64_t> count_files_recursive(const fs::path& folder) {
  std::error_code ec;
  const auto status = fs::symlink_status(folder, ec);
  if (!fs::exists(status)) return std::uint64_t{0};
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(ec.message());
  std::uint64_t count = 0;
  for (const fs::directory_iterator end; it != end;) {
    std::error_code kind_ec;
    if (it->is_symlink(kind_ec)) {
      // Links are neither counted nor entered.
    } else if (it->is_directory(kind_ec)) {
      auto inner = count_files_recursive(it->path());
      if (!inner) return inner;
      count += *inner;
    } else {
      ++count;
    }
    if (kind_ec) return fail(kind_ec.message());
    it.increment(ec);
    if (ec) return fail(ec.message());
  }
  return count;
}

Result<std::string> default_work_dir(const platform::Host& host) {
  std::optional<fs::path> base = host.documents_dir();
  if (base && base->empty()) base.reset();
  if (!base) {
    for (const char* name : {"USERPROFILE", "HOME"}) {
      if (auto value = env_text(host, name)) {
        base = fs::path(*value) / "Documents";
        break;
      }
    }
  }
  if (!base) base = app_data_dir(host);
  if (!base) return fail("无法定位任何可用基础目录");
  const fs::path dir = *base / "Orvanta";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec && !fs::is_directory(dir, ec)) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return fail("创建默认工作目录失败: " + ec.message());
  if (!text::is_valid_utf8(dir.native())) return fail("默认工作目录路径含非法字符");
  return dir.string();
}

}  // namespace orv::data_root
