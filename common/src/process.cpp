#include "orv/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

extern char** environ;

namespace orv::process {
namespace {

// Process handles (glibc 2.36's <sys/pidfd.h> lacks C linkage under C++, so call the kernel).
int pidfd_open(int pid, unsigned flags) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

std::string errno_text(int err) { return std::strerror(err); }

// How long a killed child is waited for before it is left to a background reaper.
constexpr std::chrono::seconds kill_wait_limit{5};

ExitStatus decode_status(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

// What /proc says of one process.
struct ProcInfo {
  int pid = 0;
  int ppid = 0;
  int pgid = 0;
  unsigned long long start_time = 0;
};

std::optional<ProcInfo> read_proc(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // The command name (field 2) may hold blanks and parentheses: parse after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  ProcInfo info;
  info.pid = pid;
  rest >> state >> info.ppid >> info.pgid;
  std::string skip;
  // Fields 6..21, then starttime (22).
  for (int field = 6; field <= 21; ++field) rest >> skip;
  rest >> info.start_time;
  if (!rest) return std::nullopt;
  return info;
}

std::vector<ProcInfo> all_processes() {
  std::vector<ProcInfo> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (*name < '1' || *name > '9') continue;
    char* end = nullptr;
    const long pid = std::strtol(name, &end, 10);
    if (*end != '\0') continue;
    if (auto info = read_proc(static_cast<int>(pid))) out.push_back(*info);
  }
  ::closedir(dir);
  return out;
}

// A process held by handle: signals reach exactly the process that was looked at.
struct Held {
  UniqueFd pidfd;
};

// Opens a handle on `info.pid` and checks it is still the same process (same start time).
std::optional<Held> hold(const ProcInfo& info) {
  const int fd = pidfd_open(info.pid, 0);
  if (fd < 0) return std::nullopt;
  UniqueFd pidfd(fd);
  const auto again = read_proc(info.pid);
  if (!again || again->start_time != info.start_time) return std::nullopt;
  return Held{std::move(pidfd)};
}

}  // namespace

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<std::string> read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      leads_group_(std::exchange(other.leads_group_, false)),
      status_(std::exchange(other.status_, std::nullopt)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (valid() && !status_) kill_tree();
    pid_ = std::exchange(other.pid_, -1);
    leads_group_ = std::exchange(other.leads_group_, false);
    status_ = std::exchange(other.status_, std::nullopt);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() {
  if (valid() && !status_) kill_tree();
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_ || !valid()) return status_;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) status_ = decode_status(status);
  return status_;
}

std::optional<ExitStatus> Child::peek() {
  if (status_ || !valid()) return status_;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != pid_)
    return std::nullopt;
  ExitStatus s;
  if (info.si_code == CLD_EXITED)
    s.code = info.si_status;
  else
    s.signal = info.si_status;
  return s;
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  if (!valid()) return fail("no child process");
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return fail(errno_text(errno));
  }
  status_ = decode_status(status);
  return *status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
  if (status_ || !valid()) return status_;
  const int fd = pidfd_open(pid_, 0);
  if (fd < 0) return poll_for(limit);
  UniqueFd pidfd(fd);
  pollfd p{fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (r >= 0 || errno != EINTR) break;
  }
  return try_wait();
}

std::optional<ExitStatus> Child::poll_for(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (auto s = try_wait()) return s;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

ExitStatus Child::kill_tree() {
  if (status_ || !valid()) return status_.value_or(ExitStatus{});
  // Descendants first, found in /proc and held by handle, while their parent links still tie
  // them to the tree.
  kill_process_tree(pid());
  // Then the child and its own group by id, which needs no descriptor: while the child is
  // unreaped neither id can name another process. This is what still works when the process
  // is out of descriptors and the look through /proc found nothing.
  if (leads_group_) ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  if (auto s = wait_for(kill_wait_limit)) return *s;
  // Not gone after SIGKILL: stuck in the kernel. Nobody may wait for it without a limit (callers
  // hold locks), so a thread of its own reaps it whenever it ends.
  const int stuck = std::exchange(pid_, -1);
  try {
    std::thread([stuck] {
      int ignored = 0;
      while (::waitpid(stuck, &ignored, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: it stays a zombie rather than block the caller.
  }
  return ExitStatus{};
}

Result<Child> spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return fail("no program given");
  // Writing to a pipe whose child has ended must fail with EPIPE, not end this process.
  static const bool sigpipe_ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)sigpipe_ignored;

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto make_pipe = [](int p[2]) { return ::pipe2(p, O_CLOEXEC) == 0; };
  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
  if (options.stdin_mode == Stdio::pipe) {
    if (!make_pipe(in_pipe)) return fail(errno_text(errno));
    in_r.reset(in_pipe[0]), in_w.reset(in_pipe[1]);
  }
  if (options.stdout_mode == Stdio::pipe) {
    if (!make_pipe(out_pipe)) return fail(errno_text(errno));
    out_r.reset(out_pipe[0]), out_w.reset(out_pipe[1]);
  }
  if (options.stderr_mode == Stdio::pipe) {
    if (!make_pipe(err_pipe)) return fail(errno_text(errno));
    err_r.reset(err_pipe[0]), err_w.reset(err_pipe[1]);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto wire = [&](Stdio mode, int target, const UniqueFd& child_end, int null_flags) {
    if (mode == Stdio::pipe) posix_spawn_file_actions_adddup2(&actions, child_end.get(), target);
    if (mode == Stdio::null) posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
  };
  wire(options.stdin_mode, 0, in_r, O_RDONLY);
  wire(options.stdout_mode, 1, out_w, O_WRONLY);
  wire(options.stderr_mode, 2, err_w, O_WRONLY);
  if (options.stderr_mode == Stdio::fd && options.stderr_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);

  // The child's environment: ours, changed as asked.
  std::vector<std::string> env_strings;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    const bool replaced =
        std::any_of(options.env_set.begin(), options.env_set.end(), [&](const auto& kv) { return kv.first == name; }) ||
        std::find(options.env_unset.begin(), options.env_unset.end(), name) != options.env_unset.end();
    if (!replaced) env_strings.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env_set) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(errno_text(rc));

  Child child;
  child.pid_ = pid;
  child.leads_group_ = options.own_process_group;
  child.stdin_ = std::move(in_w);
  child.stdout_ = std::move(out_r);
  child.stderr_ = std::move(err_r);
  return child;
}

void kill_process_tree(std::uint32_t pid_value) {
  const int root = static_cast<int>(pid_value);
  if (root <= 1 || root == ::getpid()) return;
  const auto root_info = read_proc(root);
  const bool root_leads_group = root_info ? root_info->pgid == root : true;

  std::map<int, Held> held;
  // Stop every member before looking again, so none can start new processes unseen; repeat
  // until a look finds nobody new.
  for (int round = 0; round < 64; ++round) {
    const auto procs = all_processes();
    std::set<int> members;
    for (const auto& p : procs)
      if (p.pid == root || (root_leads_group && p.pgid == root)) members.insert(p.pid);
    for (bool grew = true; grew;) {
      grew = false;
      for (const auto& p : procs)
        if (!members.contains(p.pid) && members.contains(p.ppid)) grew = members.insert(p.pid).second || grew;
    }
    bool found_new = false;
    for (const auto& p : procs) {
      if (!members.contains(p.pid) || held.contains(p.pid) || p.pid == ::getpid()) continue;
      auto h = hold(p);
      if (!h) continue;
      pidfd_send_signal(h->pidfd.get(), SIGSTOP);
      held.emplace(p.pid, std::move(*h));
      found_new = true;
    }
    if (!found_new) break;
  }
  for (auto& [pid, h] : held) pidfd_send_signal(h.pidfd.get(), SIGKILL);
  // One we may stop but not kill must not stay stopped.
  for (auto& [pid, h] : held) pidfd_send_signal(h.pidfd.get(), SIGCONT);

  // Wait (up to 5 s) until every one has ended; a handle turns readable when its process ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto& [pid, h] : held) {
    pollfd p{h.pidfd.get(), POLLIN, 0};
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      const int r = ::poll(&p, 1, static_cast<int>(left));
      if (r >= 0 || errno != EINTR) break;
    }
  }
}

}  // namespace orv::process
