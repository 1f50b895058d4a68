#pragma once
// This process's descriptor limit lowered for a scope (RLIMIT_NOFILE), and, when asked, every
// free descriptor below it taken, so that opening /proc, a pipe or a process handle fails with
// EMFILE as it does in a program that ran out. Both are undone when the scope ends.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace orv::testing {

class DescriptorLimit {
 public:
  // The limit becomes the highest descriptor now open, plus one, plus `spare`.
  explicit DescriptorLimit(int spare) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) throw std::runtime_error("getrlimit failed");
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest_open() + 1 + spare);
    if (lowered.rlim_cur > saved_.rlim_cur) lowered.rlim_cur = saved_.rlim_cur;
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) throw std::runtime_error("setrlimit failed");
    limit_ = static_cast<int>(lowered.rlim_cur);
  }
  ~DescriptorLimit() {
    release();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  int limit() const { return limit_; }

  // Takes every free descriptor below the limit; true when the next open fails with EMFILE.
  bool exhaust() {
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return errno == EMFILE;
      taken_.push_back(fd);
    }
  }
  // Gives the taken descriptors back (the limit stays lowered).
  void release() {
    for (const int fd : taken_) ::close(fd);
    taken_.clear();
  }

  // The highest descriptor open in this process.
  static int highest_open() {
    int highest = 2;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) throw std::runtime_error("cannot list /proc/self/fd");
    while (const dirent* e = ::readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && fd > highest) highest = static_cast<int>(fd);
    }
    ::closedir(dir);
    return highest;
  }

 private:
  rlimit saved_{};
  int limit_ = 0;
  std::vector<int> taken_;
};

}  // namespace orv::testing
