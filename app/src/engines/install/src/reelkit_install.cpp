/*
 * Unpacks an archive into a ".staging" folder inside the engine folder, then moves the result over
 * the installed items. Each entry's name passes relative_name, illegal_name and lies_inside before
 * the budget writes it. The order of the steps matters: declared sizes are checked before
 * unpacking, the required files and the user's music are settled once the unpacking is complete,
 * and installed items are replaced only in the last loop.
 */
#include "engines/reelkit_install.hpp"

#include "engines/bgm_import.hpp"
#include "engines/package_limits.hpp"
#include "engines/zip_entry.hpp"
#include "orv/zip/zip.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace orv::engines {

namespace fs = std::filesystem;

namespace {

// The entry name below the staging folder: backslashes as separators, leading "/" dropped.
std::string relative_name(std::string_view stored) {
  std::string rel(stored);
  for (auto& c : rel) {
    if (c == '\\') c = '/';
  }
  // For example "\lib\a.py" has become "/lib/a.py" and is returned as "lib/a.py"; a name of
  // slashes alone gives an empty string, which the caller skips.
  const auto first = rel.find_first_not_of('/');
  return first == std::string::npos ? std::string() : rel.substr(first);
}

// ".." anywhere (also inside a name such as "a..b.txt"), ":" anywhere, or a NUL byte, which the
// file system would silently cut the name at.
bool illegal_name(std::string_view rel) {
  return rel.find("..") != std::string_view::npos || rel.find(':') != std::string_view::npos ||
         rel.find('\0') != std::string_view::npos;
}

// The music the user imported lives in storage/bgm among the engine's own files, and a package
// that brings its own storage folder replaces that folder whole: the imported files are linked
// (or copied) into the package's storage/bgm first, over a same-named file of the package.
// Fails before the engine folder changes.
Result<> carry_imported_music(const fs::path& engine_folder, const fs::path& staging) {
  // Without a storage item in the package the move loop leaves the installed storage folder alone,
  // so there is nothing to carry.
  if (!exists_here(staging / "storage")) return {};
  const auto from = engine_folder / "storage" / "bgm";
  std::error_code ec;
  if (fs::symlink_status(from, ec).type() != fs::file_type::directory) return {};
  std::vector<fs::path> imported;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    // The kind check has its own error code, so one unreadable file is passed over without ending
    // the walk.
    if (it->symlink_status(kind_ec).type() == fs::file_type::regular &&
        is_imported_bgm_name(it->path().filename().string())) {
      imported.push_back(it->path());
    }
  }
  if (ec) return fail(fmt::format("保留已导入的背景音乐失败：{}", ec.message()));
  if (imported.empty()) return {};
  const auto into = staging / "storage" / "bgm";
  fs::create_directories(into, ec);
  if (!ec && fs::symlink_status(into, ec).type() != fs::file_type::directory) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) return fail(fmt::format("保留已导入的背景音乐失败：{}", ec.message()));
  for (const auto& file : imported) {
    const auto kept = into / file.filename();
    // A hard link cannot be made over an existing name, so the package's file goes first. An error
    // here is cleared because the link or copy that follows reports what still stands in the way.
    if (exists_here(kept)) fs::remove_all(kept, ec);
    ec.clear();
    // The link shares the file's data, which therefore outlives the removal of the old storage
    // folder. The copy serves where linking fails, for example on a file system without hard
    // links.
    fs::create_hard_link(file, kept, ec);
    if (ec) {
      ec.clear();
      fs::copy_file(file, kept, fs::copy_options::overwrite_existing, ec);
    }
    if (ec) return fail(fmt::format("保留已导入的背景音乐失败：{}", ec.message()));
  }
  return {};
}

}  // namespace

Result<> install_reelkit_package(const fs::path& package, const fs::path& engine_folder) {
  const auto staging = engine_folder / ".staging";
  if (auto made = fresh_staging_folder(staging); !made) return made;

  // Opening the file once up front lets a missing or unreadable package be reported with the
  // system's own error text instead of as a parse failure.
  const int probe = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe < 0) return fail(fmt::format("打开引擎包失败：{}", std::strerror(errno)));
  ::close(probe);
  auto archive = zip::Archive::open_file(package);
  if (!archive) return fail(fmt::format("引擎包解析失败：{}", archive.error()));
  if (auto within = check_declared_sizes(*archive, engine_package_limits); !within) {
    remove_quietly(staging);
    return within;
  }

  UnpackBudget budget(engine_package_limits);

  for (std::size_t i = 0; i < archive->size(); ++i) {
    // The entry is opened before its name is looked at, so an encrypted one fails the install even
    // if its name would be skipped.
    auto content = archive->open_entry(i);
    if (!content) return fail(fmt::format("读引擎包条目 {} 失败：{}", i, content.error()));
    const auto& entry = archive->entry(i);
    const auto rel = relative_name(entry.name);
    if (rel.empty() || rel == ".") continue;
    if (illegal_name(rel)) {
      remove_quietly(staging);
      return fail(fmt::format("引擎包含非法路径条目：{}", entry.name));
    }
    const auto target = staging / rel;
    if (!lies_inside(staging, target)) {
      remove_quietly(staging);
      return fail(fmt::format("引擎包条目逃逸目标目录：{}", entry.name));
    }
    if (auto written = budget.write_entry(entry, std::move(*content), target); !written) {
      if (budget.exceeded()) remove_quietly(staging);
      return written;
    }
  }

  if (!exists_here(staging / "python" / "python") || !exists_here(staging / "main.py")) {
    remove_quietly(staging);
    return fail("引擎包内未找到 python/python.exe 或 main.py，不是合法素材短片引擎包");
  }
  // This has to follow the unpacking, which shows whether the package has a storage folder, and
  // precede the move, which deletes the installed one.
  if (auto carried = carry_imported_music(engine_folder, staging); !carried) return carried;

  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) return fail(fmt::format("读临时目录失败：{}", ec.message()));
  // Only top-level items are moved: a package folder replaces its namesake whole, while installed
  // items that the package lacks stay.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fmt::format("读临时目录条目失败：{}", ec.message()));
    const auto target = engine_folder / it->path().filename();
    // A rename cannot put a folder over a file or over a non-empty folder, so the namesake is
    // removed first. Removal errors can be ignored because the rename then fails and reports it.
    if (exists_here(target)) {
      std::error_code ignored;
      if (fs::symlink_status(target, ignored).type() == fs::file_type::directory) {
        fs::remove_all(target, ignored);
      } else {
        fs::remove(target, ignored);
      }
    }
    fs::rename(it->path(), target, ec);
    if (ec) return fail(fmt::format("移动引擎文件失败：{}", ec.message()));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // is seen only here.
  if (ec) return fail(fmt::format("读临时目录条目失败：{}", ec.message()));
  remove_quietly(staging);
  return {};
}

}  // namespace orv::engines
