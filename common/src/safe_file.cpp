/*
 * Reads whole files and replaces them in one step. read_regular and replace_regular refuse
 * anything but a regular file and report failures with the path and the system's error text, while
 * read_whole follows links and answers just nullopt. A replacement is written to a temporary file
 * beside the target, flushed, closed and then renamed over it, so the target's name refers to
 * either the old or the complete new content.
 */
#include "orv/safe_file.hpp"
#include "orv/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace orv::safe_file {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

// Opens the path as a stream, so symbolic links are followed and no size limit applies.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// A file longer than max_bytes yields its first max_bytes bytes as a success.
orv::Result<std::string> read_regular(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NOFOLLOW fails on a symbolic link in the last path component, and O_NONBLOCK keeps the open
  // of a FIFO from waiting for a writer. The type is then checked with fstat on the open
  // descriptor, so the file checked is the file read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return orv::fail(path.string() + ": " + errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return orv::fail(path.string() + ": " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) return orv::fail(path.string() + ": 不是普通文件");
  std::string data;
  // The spare byte lets the read that finds the end run without growing the buffer: a 100-byte
  // file gets 101 bytes, the first read returns 100 and the second returns 0.
  data.resize(std::min<std::size_t>(max_bytes, static_cast<std::size_t>(st.st_size) + 1));
  std::size_t got = 0;
  while (got < max_bytes) {
    // A full buffer must grow before the next read, since a read of length 0 returns 0 and would
    // look like the end of the file.
    if (got == data.size()) data.resize(std::min(max_bytes, data.size() * 2 + 4096));
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return orv::fail(path.string() + ": " + errno_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

// A dangling link counts as existing; any lstat failure, such as a directory that may not be
// searched, gives false.
bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

orv::Result<void> replace_regular(const std::filesystem::path& path, std::string_view data) {
  struct stat st {};
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  if (existed && !S_ISREG(st.st_mode)) return orv::fail(path.string() + ": 不是普通文件");
  // The temporary name shares the target's directory, which keeps the rename within one directory.
  std::string tmp = path.string() + ".tmp-XXXXXX";
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return orv::fail(path.string() + ": " + errno_text(errno));
  // The error number comes in by value because unlink may overwrite errno before the message is
  // built.
  auto fail_and_remove = [&](int err) {
    ::unlink(tmp.c_str());
    return orv::fail(path.string() + ": " + errno_text(err));
  };
  // A replaced file keeps its mode; a new one is readable by others as a plain new file would be
  // (mkostemp makes it 0600).
  if (::fchmod(fd.get(), existed ? (st.st_mode & 07777) : 0644) != 0) return fail_and_remove(errno);
  for (std::size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_and_remove(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushing before the rename keeps the name from pointing at content that has not reached
  // storage.
  if (::fsync(fd.get()) != 0) return fail_and_remove(errno);
  if (::close(fd.release()) != 0) return fail_and_remove(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail_and_remove(errno);
  return {};
}

}  // namespace orv::safe_file
