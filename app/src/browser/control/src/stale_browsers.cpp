/*
 * Finds this user's browser processes that run on a given profile by scanning /proc, ends them,
 * and waits a bounded time for them to disappear. Each check scans afresh and keeps no state,
 * since processes come and go meanwhile.
 */
#include "browser/stale_browsers.hpp"

#include "orv/process.hpp"
#include "orv/safe_file.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace orv::browser {
namespace {

// A /proc file's text; empty when it cannot be read (the process may end while it is read).
std::string read_file(const std::string& path) { return safe_file::read_whole(path).value_or(std::string()); }

// Substrings are searched because the kernel cuts comm to 15 characters: chromium-browser shows up
// as chromium-browse.
bool browser_name(const std::string& comm) {
  return comm.find("chrome") != std::string::npos || comm.find("chromium") != std::string::npos ||
         comm.find("msedge") != std::string::npos;
}

// Arguments in cmdline are separated by NUL bytes. Whole arguments are compared, so a profile /p/a
// does not match a process on /p/ab.
bool has_argument(const std::string& cmdline, const std::string& wanted) {
  std::size_t start = 0;
  while (start < cmdline.size()) {
    const auto end = cmdline.find('\0', start);
    const auto len = (end == std::string::npos ? cmdline.size() : end) - start;
    if (cmdline.compare(start, len, wanted) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::vector<std::uint32_t> find_stale_browsers(const std::string& profile_text) {
  std::vector<std::uint32_t> found;
  const std::string wanted = "--user-data-dir=" + profile_text;
  const uid_t me = ::getuid();
  const pid_t self = ::getpid();
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Drops entries that are not process ids, such as "meminfo", where strtol leaves text unread.
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string base = "/proc/" + std::string(entry->d_name);
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0 || st.st_uid != me) continue;
    std::string comm = read_file(base + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (!browser_name(comm)) continue;
    // An ended but unreaped process has an empty cmdline, so it does not match.
    if (has_argument(read_file(base + "/cmdline"), wanted)) found.push_back(static_cast<std::uint32_t>(pid));
  }
  ::closedir(dir);
  return found;
}

void end_stale_browsers(const std::string& profile_text, const StaleLimits& limits) {
  for (const auto pid : find_stale_browsers(profile_text)) process::kill_process_tree(pid);
  // Only waits and sends no further kills. After max_counts pauses it returns even if a process
  // remains.
  for (int count = 0; count < limits.max_counts; ++count) {
    if (find_stale_browsers(profile_text).empty()) return;
    std::this_thread::sleep_for(limits.pause);
  }
}

}  // namespace orv::browser
