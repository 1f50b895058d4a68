/*
 * Provides the disk side of unpacking an archive: preparing a staging folder, testing that a path
 * stays below a folder, and writing one entry out. write_zip_entry does not check where its target
 * lies, so callers test it with lies_inside first. It reads the entry until the reader returns 0,
 * since that is the point at which size and checksum are known to match.
 */
#include "engines/zip_entry.hpp"

#include "orv/data_root.hpp"
#include "orv/unique_fd.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace orv::engines {

namespace fs = std::filesystem;

// The path itself is examined, not what a link points to, so a dangling link exists. A status that
// cannot be read, for example for lack of permission, counts as absent.
bool exists_here(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

Result<> fresh_staging_folder(const fs::path& staging) {
  if (exists_here(staging)) remove_quietly(staging);
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return fail(fmt::format("创建临时目录失败：{}", ec.message()));
  return {};
}

// A trailing backslash counts as well, which Entry::is_directory does not accept.
bool is_folder_entry(std::string_view stored_name) {
  return !stored_name.empty() && (stored_name.back() == '/' || stored_name.back() == '\\');
}

// Comparing component by component keeps "/a/stage2" out of "/a/stage", which a text prefix test
// would let in. The folder itself counts as inside, and links on disk are not resolved.
bool lies_inside(const fs::path& folder, const fs::path& target) {
  const auto base = folder.lexically_normal();
  const auto full = target.lexically_normal();
  auto b = base.begin();
  auto t = full.begin();
  for (; b != base.end(); ++b, ++t) {
    if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
    if (t == full.end() || *b != *t) return false;
  }
  return true;
}

namespace {

std::string shown(const fs::path& p) { return data_root::path_text(p); }

}  // namespace

Result<> write_zip_entry(const zip::Entry& entry, zip::EntryReader& content, const fs::path& target) {
  std::error_code ec;
  if (is_folder_entry(entry.name)) {
    fs::create_directories(target, ec);
    if (ec) return fail(fmt::format("创建子目录失败 {}：{}", shown(target), ec.message()));
    return {};
  }
  if (const auto parent = target.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) return fail(fmt::format("创建父目录失败 {}：{}", shown(parent), ec.message()));
  }
  // Only the execute bits of a Unix-made regular file are taken (the engine's programs must run);
  // a link, device or pipe entry becomes a plain file holding its content, never a program.
  const auto unix_mode = entry.unix_mode();
  const auto kind = unix_mode & S_IFMT;
  // A regular entry with mode 0755 gives 0666 | 0111 = 0777, which a umask of 022 cuts to 0755. An
  // entry not made on Unix has mode 0 and so gets no execute bits.
  const ::mode_t mode = 0666 | ((kind == 0 || kind == S_IFREG) ? (unix_mode & 0111) : 0);
  // A later entry of the same name truncates the earlier file but keeps its permissions, since the
  // mode applies only on creation. O_NOFOLLOW refuses a link only as the last path component.
  UniqueFd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (file.get() < 0) return fail(fmt::format("创建文件失败 {}：{}", shown(target), std::strerror(errno)));
  Result<> copied;
  std::vector<std::uint8_t> buffer(64 * 1024);
  for (;;) {
    auto n = content.read(buffer);
    if (!n) {
      copied = fail(n.error());
      break;
    }
    if (*n == 0) break;
    const auto* data = buffer.data();
    std::size_t left = *n;
    while (left > 0) {
      // A write may take only part of the data, so the loop advances by what was accepted.
      const auto written = ::write(file.get(), data, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        copied = fail(std::string(std::strerror(errno)));
        break;
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
    if (!copied) break;
  }
  // The file is closed by hand because a delayed write error can surface here, and errno is saved
  // before later calls can change it.
  const int close_error = ::close(file.release()) == 0 ? 0 : errno;
  if (!copied) return fail(fmt::format("写文件失败 {}：{}", shown(target), copied.error()));
  if (close_error != 0) return fail(fmt::format("写文件失败 {}：{}", shown(target), std::strerror(close_error)));
  return {};
}

}  // namespace orv::engines
