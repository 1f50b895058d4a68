// Child processes and the process-tree kill, with real processes checked in /proc.

#include "descriptor_limit.hpp"
#include "orv/process.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orv::process::spawn;
using orv::process::SpawnOptions;
using orv::process::Stdio;

namespace {

// Alive means present in /proc and not a zombie.
bool alive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return false;
  std::string line;
  std::getline(in, line);
  // The process name stands in parentheses and may itself contain spaces or ")", so the last ")"
  // marks its end. In "42 (a) b) S 1" the state letter S sits two characters after it.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Finds direct children by scanning /proc for processes whose parent is "pid", leaving out
// zombies. It is a snapshot: a process may end between the listing and the read, in which case the
// line stays empty and the entry is skipped.
std::vector<int> children_of(int pid) {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // After ") " come the state and the parent's id: "S 41 ..." gives state S and ppid 41.
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

// The children of `pid` once there are `count` of them (what there is after 20 s).
std::vector<int> wait_for_children(int pid, std::size_t count) {
  std::vector<int> found;
  for (int i = 0; i < 2000 && found.size() < count; ++i) {
    std::this_thread::sleep_for(10ms);
    found = children_of(pid);
  }
  // This may hold fewer than "count" ids after the timeout, so callers check the size themselves.
  return found;
}

// A shell in its own group with two sleeps, once both run (their ids).
std::pair<orv::Result<orv::process::Child>, std::vector<int>> start_two_sleeps() {
  auto tree = spawn({.argv = {"sh", "-c", "sleep 300 & sleep 300"}, .stdin_mode = Stdio::null,
                     .stdout_mode = Stdio::null, .stderr_mode = Stdio::null});
  if (!tree) return {std::move(tree), std::vector<int>{}};
  // The id is read before "tree" is moved into the returned pair.
  auto sleeps = wait_for_children(static_cast<int>(tree->pid()), 2);
  return {std::move(tree), std::move(sleeps)};
}

// A killed process may take a moment to be gone (up to 10 s on a loaded machine).
bool ends_soon(int pid) {
  for (int i = 0; i < 1000; ++i) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

TEST(Process, PipesAllThreeStreamsAndReportsExit) {
  auto child = spawn({.argv = {"sh", "-c", "read line; echo \"out:$line:$FOO\"; echo err >&2; exit 3"},
                      .env_set = {{"FOO", "bar"}}});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(orv::process::write_all(child->stdin_fd(), "hello\n"));
  child->close_stdin();
  // Standard output is drained to its end before standard error is touched. That works because the
  // child writes just "err" there; one that filled the error pipe would block and never close its
  // output.
  EXPECT_EQ(orv::process::read_all(child->stdout_fd()).value_or(""), "out:hello:bar\n");
  EXPECT_EQ(orv::process::read_all(child->stderr_fd()).value_or(""), "err\n");
  const auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 3);
  EXPECT_FALSE(status->success());
}

TEST(Process, RunsInItsOwnProcessGroupAndDirectory) {
  orv::testing::TempDir tmp;
  // The "=" after pgid gives the column an empty heading, so the output is just the directory and
  // a number.
  auto child = spawn({.argv = {"sh", "-c", "pwd; ps -o pgid= -p $$"}, .cwd = tmp.path(), .stderr_mode = Stdio::null});
  ASSERT_TRUE(child) << child.error();
  std::istringstream out(orv::process::read_all(child->stdout_fd()).value_or(""));
  std::string dir;
  int pgid = 0;
  out >> dir >> pgid;
  // The temporary directory may be reached through a link, so the expected path is resolved first.
  EXPECT_EQ(fs::path(dir), fs::canonical(tmp.path()));
  EXPECT_EQ(pgid, static_cast<int>(child->pid()));
  EXPECT_NE(pgid, ::getpgrp());
  EXPECT_TRUE(child->wait());
}

TEST(Process, MissingProgramIsAnError) {
  auto child = spawn({.argv = {"orv-no-such-program-anywhere"}});
  ASSERT_FALSE(child);
  // The failed start is reported by spawn itself, with the system's text for ENOENT, and not as
  // the exit code of a child.
  EXPECT_EQ(child.error(), "No such file or directory");
}

TEST(Process, KillProcessTreeEndsTheWholeTreeAndNothingElse) {
  // A bystander started the same way must survive.
  auto bystander = spawn({.argv = {"sleep", "300"}, .stdin_mode = Stdio::null, .stdout_mode = Stdio::null});
  ASSERT_TRUE(bystander) << bystander.error();

  auto [tree, sleeps] = start_two_sleeps();
  ASSERT_TRUE(tree) << tree.error();
  ASSERT_EQ(sleeps.size(), 2u) << "both sleeps should have started";
  const int shell = static_cast<int>(tree->pid());

  orv::process::kill_process_tree(tree->pid());
  // No waiting here: the kill must have taken effect by the time it returns. A zombie counts as
  // ended, and the shell's status can still be collected by the wait below.
  EXPECT_FALSE(alive(shell));
  for (int pid : sleeps) EXPECT_FALSE(alive(pid)) << pid;
  const auto status = tree->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);

  EXPECT_TRUE(alive(static_cast<int>(bystander->pid())));
  EXPECT_TRUE(alive(::getpid()));
  EXPECT_EQ(bystander->kill_tree().signal, SIGKILL);
}

TEST(Process, KillReachesDescendantsThatLeftTheGroup) {
  // The grandchild starts its own session: only the parent link ties it to the tree.
  auto tree = spawn({.argv = {"sh", "-c", "setsid sleep 300 & wait"}, .stdin_mode = Stdio::null,
                     .stdout_mode = Stdio::null, .stderr_mode = Stdio::null});
  ASSERT_TRUE(tree) << tree.error();
  // The shell's own "wait" keeps it running, and with it the parent link; had it exited, the sleep
  // would have been given another parent and could not be found from here.
  const std::vector<int> kids = wait_for_children(static_cast<int>(tree->pid()), 1);
  ASSERT_FALSE(kids.empty());
  tree->kill_tree();
  for (int pid : kids) EXPECT_FALSE(alive(pid)) << pid;
}

TEST(Process, KillOfAnEndedProcessDoesNothing) {
  auto child = spawn({.argv = {"true"}, .stdin_mode = Stdio::null, .stdout_mode = Stdio::null});
  ASSERT_TRUE(child);
  const auto pid = child->pid();
  ASSERT_TRUE(child->wait());
  orv::process::kill_process_tree(pid);  // gone: nothing happens, nothing reported
  orv::process::kill_process_tree(0);
  orv::process::kill_process_tree(1);
  // Acting on this process's own id would end the test program, so reaching the next line is
  // itself the check.
  orv::process::kill_process_tree(static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(alive(::getpid()));
}

TEST(Process, DroppingARunningChildKillsItsTree) {
  int pid = 0;
  {
    auto child = spawn({.argv = {"sleep", "300"}, .stdin_mode = Stdio::null, .stdout_mode = Stdio::null});
    ASSERT_TRUE(child);
    pid = static_cast<int>(child->pid());
    // An empty result shows that the child is still running after 50 ms, so it is the end of this
    // scope that has to kill it.
    EXPECT_FALSE(child->wait_for(50ms).has_value());
  }
  EXPECT_FALSE(alive(pid));
}

TEST(Process, WritingToAnEndedChildFailsWithoutEndingUs) {
  auto child = spawn({.argv = {"true"}, .stdout_mode = Stdio::null, .stderr_mode = Stdio::null});
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait());
  // The pipe has no reader any more, so the write fails with EPIPE. The SIGPIPE that goes with it
  // would by default end this process, so getting past the call is half of the test.
  const std::string big(1 << 20, 'x');
  EXPECT_FALSE(orv::process::write_all(child->stdin_fd(), big));
}

TEST(Process, KillTreeEndsTheChildAndItsGroupWhenNoDescriptorIsLeft) {
  // A shell with two sleeps in its group; then this process runs out of descriptors, so neither
  // /proc nor a process handle can be opened.
  auto [tree, sleeps] = start_two_sleeps();
  ASSERT_TRUE(tree) << tree.error();
  ASSERT_EQ(sleeps.size(), 2u) << "both sleeps should have started";
  const int shell = static_cast<int>(tree->pid());

  // Should the kill reach nothing, the test still ends: the shell's group goes after a minute.
  std::atomic<bool> done{false};
  // 600 rounds of 100 ms make the minute, and the short steps let the join return soon after
  // "done" is set. The negative id signals the whole group.
  std::thread backstop([&] {
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(100ms);
    if (!done) ::kill(-shell, SIGKILL);
  });
  orv::process::ExitStatus status;
  std::chrono::steady_clock::duration took{};
  {
    // The scope covers just the kill. The descriptors must be back before the checks, because
    // alive() opens a file in /proc and would call every process gone if that open failed.
    orv::testing::DescriptorLimit limit(8);
    ASSERT_TRUE(limit.exhaust());
    const auto start = std::chrono::steady_clock::now();
    status = tree->kill_tree();
    took = std::chrono::steady_clock::now() - start;
  }
  done = true;
  backstop.join();
  EXPECT_EQ(status.signal, SIGKILL);
  // Half of the backstop's minute: a kill that returned just because the backstop fired would take
  // longer than this.
  EXPECT_LT(took, 30s) << "the kill waited for the backstop";
  EXPECT_FALSE(alive(shell));
  // The sleeps are children of the shell, so this process cannot wait for them and gives them time
  // to go.
  for (int pid : sleeps) EXPECT_TRUE(ends_soon(pid)) << pid;
}

TEST(Process, WaitForWaitsItsTimeWhenNoProcessHandleCanBeOpened) {
  auto child = spawn({.argv = {"sleep", "0.3"}, .stdin_mode = Stdio::null, .stdout_mode = Stdio::null});
  ASSERT_TRUE(child) << child.error();
  std::optional<orv::process::ExitStatus> status;
  {
    // The child is started before this point, since its error pipe and the start itself need free
    // descriptors.
    orv::testing::DescriptorLimit limit(8);
    ASSERT_TRUE(limit.exhaust());
    // The child runs 0.3 s against a limit of 60 s, so an empty status can only mean that wait_for
    // gave up early when it could not open a handle.
    status = child->wait_for(60s);
  }
  ASSERT_TRUE(status.has_value()) << "wait_for returned before the child ended";
  EXPECT_TRUE(status->success());
}
