#include "engines/reelkit_install.hpp"

#include "engines/zip_entry.hpp"
#include "orv/zip/zip.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orv::engines {

namespace fs = std::filesystem;

namespace {

// The entry name below the staging folder: backslashes as separators, leading "/" dropped.
std::string relative_name(std::string_view stored) {
  std::string rel(stored);
  for (auto& c : rel) {
    if (c == '\\') c = '/';
  }
  const auto first = rel.find_first_not_of('/');
  return first == std::string::npos ? std::string() : rel.substr(first);
}

// ".." anywhere (also inside a name such as "a..b.txt"), ":" anywhere, or a NUL byte, which the
// file system would silently cut the name at.
bool illegal_name(std::string_view rel) {
  return rel.find("..") != std::string_view::npos || rel.find(':') != std::string_view::npos ||
         rel.find('\0') != std::string_view::npos;
}

}  // namespace

Result<> install_reelkit_package(const fs::path& package, const fs::path& engine_folder) {
  const auto staging = engine_folder / ".staging";
  if (auto made = fresh_staging_folder(staging); !made) return made;

  const int probe = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (probe < 0) return fail(fmt::format("打开引擎包失败：{}", std::strerror(errno)));
  ::close(probe);
  auto archive = zip::Archive::open_file(package);
  if (!archive) return fail(fmt::format("引擎包解析失败：{}", archive.error()));

  for (std::size_t i = 0; i < archive->size(); ++i) {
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
    if (auto written = write_zip_entry(entry, **content, target); !written) return written;
  }

  if (!exists_here(staging / "python" / "python") || !exists_here(staging / "main.py")) {
    remove_quietly(staging);
    return fail("引擎包内未找到 python/python.exe 或 main.py，不是合法素材短片引擎包");
  }

  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) return fail(fmt::format("读临时目录失败：{}", ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fmt::format("读临时目录条目失败：{}", ec.message()));
    const auto target = engine_folder / it->path().filename();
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
  if (ec) return fail(fmt::format("读临时目录条目失败：{}", ec.message()));
  remove_quietly(staging);
  return {};
}

}  // namespace orv::engines
