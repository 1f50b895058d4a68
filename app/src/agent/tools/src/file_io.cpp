#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <stdexcept>

#include "args.hpp"
#include "orv/unique_fd.hpp"

namespace orv::tools::detail {

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;

// Incremental UTF-8 check (well-formed sequences only: no overlongs, surrogates or values past
// U+10FFFF).
class Utf8Check {
 public:
  bool feed(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
      if (need_ == 0) {
        // Runs of ASCII eight at a time.
        while (i + 8 <= n) {
          std::uint64_t w;
          std::memcpy(&w, p + i, 8);
          if (w & 0x8080808080808080ull) break;
          i += 8;
        }
        if (i >= n) break;
        const unsigned char b = p[i++];
        if (b < 0x80) continue;
        if (b >= 0xC2 && b <= 0xDF) need_ = 1, lo_ = 0x80, hi_ = 0xBF;
        else if (b == 0xE0) need_ = 2, lo_ = 0xA0, hi_ = 0xBF;
        else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need_ = 2, lo_ = 0x80, hi_ = 0xBF;
        else if (b == 0xED) need_ = 2, lo_ = 0x80, hi_ = 0x9F;
        else if (b == 0xF0) need_ = 3, lo_ = 0x90, hi_ = 0xBF;
        else if (b >= 0xF1 && b <= 0xF3) need_ = 3, lo_ = 0x80, hi_ = 0xBF;
        else if (b == 0xF4) need_ = 3, lo_ = 0x80, hi_ = 0x8F;
        else return false;
      } else {
        const unsigned char b = p[i++];
        if (b < lo_ || b > hi_) return false;
        --need_;
        lo_ = 0x80, hi_ = 0xBF;
      }
    }
    return true;
  }
  bool complete() const { return need_ == 0; }

 private:
  int need_ = 0;
  unsigned char lo_ = 0x80, hi_ = 0xBF;
};

// Writes in pieces of the buffer size, so a cancel is seen between them. `err` 0 after a false
// return: cancelled.
bool write_all(int fd, std::string_view data, const agent::CancelToken* cancel, int& err) {
  while (!data.empty()) {
    if (cancelled(cancel)) {
      err = 0;
      return false;
    }
    const ssize_t n = ::write(fd, data.data(), std::min(data.size(), kBufferSize));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

mode_t creation_mode() {
  // The process's umask without changing it (umask() would race with other threads).
  mode_t mask = 022;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:")) {
      mask = static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
      break;
    }
  }
  return 0666 & ~mask;
}

std::string parent_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The file a path finally names, following symbolic links (a dangling link names its target).
orv::Result<std::string> follow_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return orv::fail(os_error_text(errno));
    target.resize(static_cast<std::size_t>(n));
    path = (!target.empty() && target[0] == '/') ? target : parent_of(path) + "/" + target;
  }
  return orv::fail(os_error_text(ELOOP));
}

std::string write_failure(int err) { return err == 0 ? std::string(kCancelled) : os_error_text(err); }

// The file's type refused, or nothing for a regular file.
std::optional<std::string> refuse_type(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return os_error_text(EISDIR);
  return not_regular_text(mode);
}

// Opens the regular file at `path` with `access` (O_RDONLY, O_WRONLY); anything else is refused.
orv::Result<UniqueFd> open_regular_as(const std::string& path, int access) {
  // Without blocking: a FIFO would otherwise wait for its other end.
  UniqueFd fd(::open(path.c_str(), access | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    struct stat st;
    // A socket (or a FIFO without a reader, for writing) cannot be opened at all; say what it is
    // rather than "No such device or address".
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0) {
      if (auto refused = refuse_type(st.st_mode)) return orv::fail(std::move(*refused));
    }
    return orv::fail(os_error_text(err));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return orv::fail(os_error_text(errno));
  if (auto refused = refuse_type(st.st_mode)) return orv::fail(std::move(*refused));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

orv::Result<void> rewrite_in_place(const std::string& path, std::span<const std::string_view> pieces,
                                   const agent::CancelToken* cancel) {
  // Not truncated at open: what is there may have been swapped for something else since it was
  // looked at, and only a regular file is written.
  auto fd = open_regular_as(path, O_WRONLY);
  if (!fd) return orv::fail(std::move(fd).error());
  if (cancelled(cancel)) return orv::fail(std::string(kCancelled));
  if (::ftruncate(fd->get(), 0) != 0) return orv::fail(os_error_text(errno));
  // Once truncated the file is written to its end: a cancel now would leave half a file.
  int err = 0;
  for (auto piece : pieces) {
    if (!write_all(fd->get(), piece, nullptr, err)) return orv::fail(os_error_text(err));
  }
  if (::fsync(fd->get()) != 0 && errno != EINVAL) return orv::fail(os_error_text(errno));
  if (::close(fd->release()) != 0) return orv::fail(os_error_text(errno));
  return {};
}

}  // namespace

LineReader::LineReader(int fd, const agent::CancelToken* cancel) : fd_(fd), cancel_(cancel), buf_(kBufferSize) {}

bool LineReader::fill(std::string& error) {
  for (;;) {
    if (cancelled(cancel_)) {
      error = std::string(kCancelled);
      return false;
    }
    const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = os_error_text(errno);
      return false;
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    if (n == 0) eof_ = true;
    return true;
  }
}

LineReader::Got LineReader::next(std::string& out, std::size_t keep, bool& whole, std::string& error) {
  out.clear();
  error.clear();
  whole = true;
  Utf8Check check;
  std::size_t length = 0;  // bytes of the line so far (without the line feed)
  bool any = false;
  bool last_cr = false;     // the line's last byte so far is a carriage return
  bool kept_cr = false;     // ... and it was kept in `out`
  for (;;) {
    if (pos_ >= len_) {
      if (eof_ || !fill(error)) {
        if (!error.empty()) return Got::error;
      }
      if (eof_ && pos_ >= len_) {
        if (!any) return Got::end;
        if (!check.complete()) {
          error = std::string(kInvalidUtf8);
          return Got::error;
        }
        return Got::line;
      }
    }
    any = true;
    const char* start = buf_.data() + pos_;
    const auto* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
    const std::size_t n = nl ? static_cast<std::size_t>(nl - start) : len_ - pos_;
    if (!check.feed(reinterpret_cast<const unsigned char*>(start), n)) {
      error = std::string(kInvalidUtf8);
      return Got::error;
    }
    if (n > 0) {
      if (out.size() < keep) {
        const std::size_t take = std::min(n, keep - out.size());
        out.append(start, take);
        kept_cr = take == n && start[n - 1] == '\r';
        if (take < n) whole = false;
      } else {
        whole = false;
        kept_cr = false;
      }
      last_cr = start[n - 1] == '\r';
      length += n;
    }
    pos_ += n;
    if (nl) {
      ++pos_;
      if (!check.complete()) {
        error = std::string(kInvalidUtf8);
        return Got::error;
      }
      if (last_cr) {
        if (kept_cr) {
          out.pop_back();
        } else if (!whole && out.size() == length - 1) {
          whole = true;  // only the carriage return was left out
        }
      }
      return Got::line;
    }
  }
}

std::string not_regular_text(unsigned mode) {
  const char* kind = "未知类型";
  if (S_ISFIFO(mode)) kind = "命名管道";
  else if (S_ISCHR(mode)) kind = "字符设备";
  else if (S_ISBLK(mode)) kind = "块设备";
  else if (S_ISSOCK(mode)) kind = "套接字";
  return std::string("不是普通文件（") + kind + "）";
}

orv::Result<UniqueFd> open_regular(const std::string& path) { return open_regular_as(path, O_RDONLY); }

orv::Result<std::string> read_to_end(int fd, const agent::CancelToken* cancel, std::uint64_t max_bytes,
                                     bool& over_limit) {
  over_limit = false;
  std::string out;
  try {
    std::vector<char> buf(kBufferSize);
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      auto expected = static_cast<std::uint64_t>(st.st_size);
      if (max_bytes > 0) expected = std::min(expected, max_bytes + 1);
      out.reserve(static_cast<std::size_t>(expected));
    }
    for (;;) {
      if (cancelled(cancel)) return orv::fail(std::string(kCancelled));
      if (max_bytes > 0 && out.size() > max_bytes) {
        over_limit = true;
        return out;
      }
      ssize_t n;
      if (out.capacity() - out.size() >= kBufferSize) {
        // Read straight into the string's free space (the file's size, reserved above).
        const std::size_t old = out.size();
        out.resize(out.capacity());
        n = ::read(fd, out.data() + old, out.size() - old);
        out.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      } else {
        n = ::read(fd, buf.data(), buf.size());
        if (n > 0) out.append(buf.data(), static_cast<std::size_t>(n));
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        return orv::fail(os_error_text(errno));
      }
      if (n == 0) return out;
    }
  } catch (const std::bad_alloc&) {
    return orv::fail(os_error_text(ENOMEM));
  } catch (const std::length_error&) {
    return orv::fail(os_error_text(ENOMEM));
  }
}

orv::Result<std::string> read_whole_file(const std::string& path, const agent::CancelToken* cancel) {
  auto fd = open_regular(path);
  if (!fd) return orv::fail(std::move(fd).error());
  bool over = false;
  return read_to_end(fd->get(), cancel, 0, over);
}

orv::Result<void> replace_file(const std::string& path, std::span<const std::string_view> pieces,
                               const agent::CancelToken* cancel) {
  auto followed = follow_links(path);
  if (!followed) return orv::fail(followed.error());
  const std::string& target = *followed;

  struct stat existing;
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  if (exists) {
    if (auto refused = refuse_type(existing.st_mode)) return orv::fail(std::move(*refused));
  }
  if (cancelled(cancel)) return orv::fail(std::string(kCancelled));

  const std::string dir = parent_of(target);
  const auto slash = target.find_last_of('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp = dir + "/." + base + ".orv-tmp-XXXXXX";
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (exists && (err == EACCES || err == EPERM) && ::access(target.c_str(), W_OK) == 0) {
      return rewrite_in_place(target, pieces, cancel);
    }
    return orv::fail(os_error_text(err));
  }
  // Drops the temporary file; `err` 0: the call was cancelled.
  auto abandon = [&](int err) {
    ::unlink(temp.c_str());
    return orv::fail(write_failure(err));
  };
  int err = 0;
  for (auto piece : pieces) {
    if (!write_all(fd.get(), piece, cancel, err)) return abandon(err);
  }
  if (exists) {
    ::fchmod(fd.get(), existing.st_mode & 07777);
    if (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid()) {
      if (::fchown(fd.get(), existing.st_uid, existing.st_gid) != 0) {
        // Not allowed to keep the owner: the file becomes ours, as a plain rewrite by us would not.
      }
    }
  } else {
    ::fchmod(fd.get(), creation_mode());
  }
  if (::fsync(fd.get()) != 0) return abandon(errno);
  if (::close(fd.release()) != 0) return abandon(errno);
  if (cancelled(cancel)) return abandon(0);
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(errno);
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

orv::Result<bool> file_equals(const std::string& path, std::span<const std::string_view> pieces,
                              const agent::CancelToken* cancel) {
  auto fd = open_regular(path);
  if (!fd) return orv::fail(std::move(fd).error());
  std::vector<char> buf(kBufferSize);
  std::size_t piece = 0, offset = 0;
  for (;;) {
    if (cancelled(cancel)) return orv::fail(std::string(kCancelled));
    const ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return orv::fail(os_error_text(errno));
    }
    if (n == 0) break;
    std::string_view got(buf.data(), static_cast<std::size_t>(n));
    while (!got.empty()) {
      while (piece < pieces.size() && offset == pieces[piece].size()) ++piece, offset = 0;
      if (piece >= pieces.size()) return false;  // longer than expected
      const std::size_t take = std::min(got.size(), pieces[piece].size() - offset);
      if (std::memcmp(got.data(), pieces[piece].data() + offset, take) != 0) return false;
      got.remove_prefix(take);
      offset += take;
    }
  }
  while (piece < pieces.size() && offset == pieces[piece].size()) ++piece, offset = 0;
  return piece >= pieces.size();
}

}  // namespace orv::tools::detail
