/*
 * Starts the driver with fork and exec, joined to this process by two pipes, and reaps it at the
 * end. A third pipe, which a successful exec closes, carries the child's errno back so that spawn
 * can report a program that did not start. The object then owns the pid and two pipe ends. Each is
 * set to -1 once handed over, closed or reaped, and this keeps the destructor from acting on it
 * again.
 */
#include "driver_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace deskguard {
namespace {

// The reset to -1 makes a second call harmless; spawn relies on it when close_all runs after some
// ends are already closed.
void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Only async-signal-safe calls from here to exec: the child of a fork.
[[noreturn]] void exec_child(pid_t parent, int in_read, int out_write, int report_write, char* const* argv) {
  int err = 0;
  // The copies made by dup2 do not carry close-on-exec, so they stay open in the driver while the
  // original pipe ends close.
  if (::dup2(in_read, STDIN_FILENO) < 0 || ::dup2(out_write, STDOUT_FILENO) < 0) {
    err = errno;
  } else if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    err = errno;
  } else if (::getppid() != parent) {
    ::_exit(127);  // the proxy is already gone
  } else {
    // Dispositions set to "ignore" survive exec; give the driver the defaults.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(argv[0], argv);
    err = errno;
  }
  ssize_t ignored = ::write(report_write, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

orv::Result<DriverProcess> DriverProcess::spawn(const std::string& path, const std::vector<std::string>& args) {
  // argv points into these strings, so they must not change once the pointers are taken. All of it
  // is built before the fork because allocating memory in the child is not async-signal-safe.
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(path);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, report[2] = {-1, -1};
  const auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, report}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    // Saved first, since the close calls may overwrite errno.
    const int err = errno;
    close_all();
    return orv::fail(std::strerror(err));
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    close_all();
    return orv::fail(std::strerror(err));
  }
  if (pid == 0) exec_child(parent, in_pipe[0], out_pipe[1], report[1], argv.data());

  // While the parent held report[1], the read below would never see the end of the pipe; holding
  // out_pipe[1] would likewise hide the end of the driver's output.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(report[1]);
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  close_fd(report[0]);
  // No bytes means exec closed the pipe. A missing program sends ENOENT, giving "No such file or
  // directory (os error 2)", and the child is reaped before returning.
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_all();
    return orv::fail(std::string(std::strerror(child_err)) + " (os error " + std::to_string(child_err) + ")");
  }
  return DriverProcess(pid, in_pipe[1], out_pipe[0]);
}

DriverProcess::DriverProcess(DriverProcess&& other) noexcept
    : pid_(other.pid_), stdin_(other.stdin_), stdout_(other.stdout_) {
  other.pid_ = -1;
  other.stdin_ = -1;
  other.stdout_ = -1;
}

// Input is closed before the wait: a driver that reads until the end of its input would otherwise
// block waitpid forever.
DriverProcess::~DriverProcess() {
  close_fd(stdin_);
  close_fd(stdout_);
  if (pid_ > 0) {
    // Never left as a zombie; the driver ends once its input is closed.
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

int DriverProcess::take_stdin() noexcept { return std::exchange(stdin_, -1); }
int DriverProcess::take_stdout() noexcept { return std::exchange(stdout_, -1); }

orv::Result<int> DriverProcess::wait() {
  int status = 0;
  for (;;) {
    if (::waitpid(pid_, &status, 0) >= 0) break;
    if (errno == EINTR) continue;
    const int err = errno;
    return orv::fail(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
  }
  // Keeps the destructor from waiting again. Below, death by signal 9 is returned as 137.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace deskguard
