/*
 * Reads, writes, lists and creates files under a given directory, letting openat2 refuse any
 * relative path whose resolution would leave it. A caller splits an absolute path with
 * relative_beneath, then hands the directory and the remainder to a *_beneath function, which
 * opens the directory afresh and works through descriptors. read_regular_file stands apart: it
 * opens a plain path with no such limit and shares only the size-capped read loop.
 */
#include "host/fs_access.hpp"

#include "orv/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace orv::host {

using orv::process::UniqueFd;
using orv::process::write_all;

namespace {

std::string sys_error(std::string_view what, const std::filesystem::path& p, int err) {
  // openat2 gives EXDEV when RESOLVE_BENEATH stops a path; strerror would speak of a cross-device
  // link, which misleads here.
  if (err == EXDEV) return fmt::format("{} {}: the path leads out of the work directory", what, p.string());
  return fmt::format("{} {}: {}", what, p.string(), std::strerror(err));
}

// The folder itself, opened as a directory handle.
Result<UniqueFd> open_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(sys_error("cannot open", dir, errno));
  return UniqueFd(fd);
}

int openat2_beneath(int dirfd, const std::filesystem::path& rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  // Links that stay below dirfd are still followed; a ".." or link that climbs above it, and any
  // absolute path or absolute link, fails.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // An empty path stands for the directory itself, but the kernel answers ENOENT to an empty
  // string.
  const std::string text = rel.empty() ? std::string(".") : rel.string();
  return static_cast<int>(::syscall(SYS_openat2, dirfd, text.c_str(), &how, sizeof how));
}

Result<UniqueFd> open_beneath(const std::filesystem::path& dir, const std::filesystem::path& rel, int flags,
                              mode_t mode = 0) {
  auto root = open_dir(dir);
  if (!root) return fail(std::move(root).error());
  const int fd = openat2_beneath(root->get(), rel, flags, mode);
  if (fd < 0) return fail(sys_error("cannot open", dir / rel, errno));
  return UniqueFd(fd);
}

std::string too_large(const std::filesystem::path& p, std::uint64_t size, std::uint64_t max_bytes) {
  constexpr std::uint64_t mib = 1'048'576;
  return fmt::format("file too large to read: {} ({} MB; files of up to {} MB are read)", p.string(), size / mib,
                     max_bytes / mib);
}

Result<std::string> read_open_file(int fd, const std::filesystem::path& shown, std::uint64_t max_bytes) {
  struct stat st {};
  // The test is made on the open descriptor, so the file cannot be swapped between check and read.
  // Folders, pipes and devices stop here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(fmt::format("not a file: {}", shown.string()));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return fail(too_large(shown, size, max_bytes));
  std::string data(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  // Past the measured size the reads go to a small buffer first: the end of the file is found
  // without growing (and so copying) the whole of it.
  char more[65'536];
  for (;;) {
    // A file measured at 100 bytes fills data first; done is then 100, so the next read goes to
    // the side buffer and its 0 ends the loop. Had it returned 20, data and done would both become
    // 120.
    const bool beyond = done == data.size();
    const ssize_t n = beyond ? ::read(fd, more, sizeof more) : ::read(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error("cannot read", shown, errno));
    }
    if (n == 0) break;
    if (beyond) {
      // Grown since it was measured.
      if (data.size() + static_cast<std::size_t>(n) > max_bytes) return fail(too_large(shown, data.size() + n, max_bytes));
      data.append(more, static_cast<std::size_t>(n));
    }
    done += static_cast<std::size_t>(n);
  }
  // A file that shrank after fstat leaves unread zero bytes at the end; they are cut off.
  data.resize(done);
  return data;
}

}  // namespace

// Works on the text alone and touches no disk; links are left to the open that follows. With dir
// /w, /w/a/../b gives b, while /w/../x normalises to /x, becomes ../x and is refused.
Result<std::filesystem::path> relative_beneath(const std::filesystem::path& dir, const std::filesystem::path& path) {
  if (!dir.is_absolute() || !path.is_absolute()) return fail(fmt::format("not an absolute path: {}", path.string()));
  const auto rel = path.lexically_normal().lexically_relative(dir.lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return fail(fmt::format("not inside the work directory: {}", path.string()));
  return rel == "." ? std::filesystem::path() : rel;
}

Result<std::string> read_beneath(const std::filesystem::path& dir, const std::filesystem::path& rel,
                                 std::uint64_t max_bytes) {
  // Without O_NONBLOCK, opening a named pipe would wait for a writer before read_open_file could
  // turn it down.
  auto fd = open_beneath(dir, rel, O_RDONLY | O_NONBLOCK);
  if (!fd) return fail(std::move(fd).error());
  return read_open_file(fd->get(), dir / rel, max_bytes);
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("failed to open file at path: {}", path.string()));
  UniqueFd file(fd);
  return read_open_file(file.get(), path, max_bytes);
}

bool exists_beneath(const std::filesystem::path& dir, const std::filesystem::path& rel) {
  auto fd = open_beneath(dir, rel, O_PATH);
  return fd.has_value();
}

// The bytes go to a temporary file beside the target, which a rename then puts in place, so a
// reader sees the old content or the whole new one. A link under the final name is replaced, not
// followed.
Result<> write_beneath(const std::filesystem::path& dir, const std::filesystem::path& rel, std::string_view bytes) {
  const auto name = rel.filename().string();
  if (name.empty() || name == "." || name == "..") return fail(fmt::format("not a file path: {}", (dir / rel).string()));
  // One parent handle serves create, rename and unlink, so all three hit the same folder even if
  // its path changes meanwhile.
  auto parent = open_beneath(dir, rel.parent_path(), O_PATH | O_DIRECTORY);
  if (!parent) return fail(std::move(parent).error());
  std::random_device rd;
  const auto tmp = fmt::format(".{}.{:08x}.tmp", name, rd());
  const int fd = ::openat(parent->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(sys_error("cannot write", dir / rel, errno));
  UniqueFd out(fd);
  // fsync comes before the rename so that a crash does not leave the final name on data that never
  // reached the disk.
  const bool written = write_all(out.get(), bytes) && ::fsync(out.get()) == 0;
  // Closing the file may change errno, so the value is kept first.
  const int err = errno;
  out.reset();
  if (!written || ::renameat(parent->get(), tmp.c_str(), parent->get(), name.c_str()) != 0) {
    const int e = written ? errno : err;
    ::unlinkat(parent->get(), tmp.c_str(), 0);
    return fail(sys_error("cannot write", dir / rel, e));
  }
  return {};
}

// Builds one component at a time and reopens the parent beneath dir on each step, so a link that
// leads out stops the walk. With recursive set, a component that already exists is passed over.
Result<> mkdir_beneath(const std::filesystem::path& dir, const std::filesystem::path& rel, bool recursive) {
  std::filesystem::path done;
  std::vector<std::filesystem::path> parts(rel.begin(), rel.end());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto parent = open_beneath(dir, done, O_PATH | O_DIRECTORY);
    if (!parent) return fail(std::move(parent).error());
    const auto& part = parts[i];
    if (part == ".." || part == ".") return fail(sys_error("cannot create", dir / rel, EXDEV));
    const bool last = i + 1 == parts.size();
    if (::mkdirat(parent->get(), part.c_str(), 0755) != 0) {
      const int err = errno;
      if (err != EEXIST || (last && !recursive)) return fail(sys_error("cannot create", dir / rel, err));
      if (!recursive && !last) return fail(sys_error("cannot create", dir / rel, ENOENT));
    } else if (!recursive && !last) {
      return fail(sys_error("cannot create", dir / rel, ENOENT));
    }
    done /= part;
  }
  // What exists under that name must be a folder reached beneath the work directory.
  auto check = open_beneath(dir, done, O_PATH | O_DIRECTORY);
  if (!check) return fail(std::move(check).error());
  return {};
}

Result<std::vector<DirEntry>> list_beneath(const std::filesystem::path& dir, const std::filesystem::path& rel) {
  auto fd = open_beneath(dir, rel, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(std::move(fd).error());
  // On success the DIR stream owns the descriptor and closedir closes it, hence the release; on
  // failure the UniqueFd still does.
  DIR* d = ::fdopendir(fd->get());
  if (!d) return fail(sys_error("cannot list", dir / rel, errno));
  (void)fd->release();
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    DirEntry entry{std::string(name)};
    // Links are described as themselves: one pointing to a folder is marked as a link, not as a
    // directory.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.is_symlink = S_ISLNK(st.st_mode);
      entry.is_directory = S_ISDIR(st.st_mode);
      entry.is_file = S_ISREG(st.st_mode);
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  return out;
}

}  // namespace orv::host
