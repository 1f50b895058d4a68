/*
 * Puts a prepared folder at a target path and returns the path where the previous folder now lies,
 * if there was one. An absent target needs one plain rename; otherwise the two names are exchanged
 * in a single step, or, when that is not asked for or not supported, swapped by two renames. The
 * old folder is not deleted here, so it stays on disk under the returned path.
 */
#include "orv/folder_swap.hpp"

#include <openssl/rand.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace orv::folder_swap {
namespace fs = std::filesystem;

namespace {

// glibc 2.36 wraps renameat2, older ones do not: call the system directly.
int exchange_names(const fs::path& a, const fs::path& b) {
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
}

std::string random_suffix() {
  unsigned char bytes[6];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    const auto now = static_cast<unsigned long long>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&bytes);
    std::memcpy(bytes, &now, sizeof bytes);
  }
  std::string out;
  for (unsigned char b : bytes) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

std::string errno_text(int code) { return std::error_code(code, std::generic_category()).message(); }

}  // namespace

Result<std::optional<fs::path>> swap_into_place(const fs::path& incoming, const fs::path& target, Method method) {
  struct stat st {};
  if (::lstat(incoming.c_str(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(errno_text(ENOTDIR));

  // lstat does not follow links, so a dangling link still counts as an existing target.
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(errno_text(errno));
    if (::rename(incoming.c_str(), target.c_str()) != 0) return fail(errno_text(errno));
    return std::optional<fs::path>{};
  }

  if (method == Method::exchange) {
    // After the exchange the old content sits under the incoming name, hence that path is
    // returned.
    if (exchange_names(incoming, target) == 0) return std::optional<fs::path>{incoming};
    const int exchange_error = errno;
    // These three codes mean the exchange is unsupported and lead to the renames below; other
    // errors end the call.
    if (exchange_error != EINVAL && exchange_error != ENOSYS && exchange_error != EOPNOTSUPP) {
      return fail(errno_text(exchange_error));
    }
  }

  // No exchange on this file system: move the old folder aside, then the new one in.
  fs::path aside;
  for (int attempt = 0;; ++attempt) {
    aside = target;
    aside += ".old-" + random_suffix();
    if (::lstat(aside.c_str(), &st) != 0 && errno == ENOENT) break;
    if (attempt == 16) return fail(errno_text(EEXIST));
  }
  if (::rename(target.c_str(), aside.c_str()) != 0) return fail(errno_text(errno));
  if (::rename(incoming.c_str(), target.c_str()) != 0) {
    // Kept before the rename back, which may overwrite errno.
    const int move_error = errno;
    (void)::rename(aside.c_str(), target.c_str());
    return fail(errno_text(move_error));
  }
  return std::optional<fs::path>{aside};
}

}  // namespace orv::folder_swap
