/*
 * Exercises snapshots of a work directory on real trees with links, pipes and large files:
 * creating, naming, listing, thinning out and restoring. Snapshots lie inside the work directory
 * under .calvane/snapshots, in one folder per task. A create fills a hidden .tmp- folder there and
 * moves it into place when complete, and later creates sweep up copies left by ended processes.
 * The time is passed in as a number, which makes the snapshot names and their order predictable.
 */
#include "workspace/snapshots.hpp"

#include "../common/rename_faults.hpp"
#include "../common/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>

namespace fs = std::filesystem;
using namespace orv::workspace;
using orv::testing::read_text;
using orv::testing::TempDir;
using orv::testing::write_text;

namespace {

// Returns the raw status of std::system, so callers compare it with 0 and nothing else.
int run(const std::string& command) { return std::system(command.c_str()); }

// Keeps the shell from splitting or expanding the path, provided the path holds no single quote
// itself.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// A work directory with everything a snapshot must handle.
void build_tree(const fs::path& work, const fs::path& outside) {
  // Lies outside the work directory but is reachable through a link in it. Its text later proves
  // that restoring did not delete or write through the link.
  write_text(outside / "secret.txt", "outside");
  write_text(work / "a.txt", "alpha");
  write_text(work / "docs" / "b.md", "beta");
  // The length is given because the content starts with a zero byte.
  write_text(work / "docs" / "deep" / "c.bin", std::string("\0\1\2", 3));
  write_text(work / ".git" / "HEAD", "ref");
  write_text(work / "node_modules" / "x" / "index.js", "js");
  // The skip-list folders also occur below src, to show that they are left out at any depth and
  // not just at the top.
  write_text(work / "src" / "node_modules" / "y.js", "nested");
  write_text(work / "src" / ".git" / "config", "nested git");
  write_text(work / "src" / "dist" / "out.js", "built");
  write_text(work / "src" / "main.cpp", "int main() {}");
  write_text(work / "src" / "__pycache__" / "m.pyc", "pyc");
  // A sparse 21 MiB file stays out of every snapshot.
  ASSERT_EQ(run("truncate -s 21M " + quoted(work / "docs" / "big.iso")), 0);
  // Exactly 20 * 1024 * 1024 = 20971520 bytes: the limit is inclusive, so this file is copied.
  ASSERT_EQ(run("truncate -s 20971520 " + quoted(work / "docs" / "limit.bin")), 0);
  // Followed instead of copied as links, these would pull in a foreign folder, loop back into the
  // work directory, or walk the whole file system.
  fs::create_directory_symlink(outside, work / "to-outside");
  fs::create_directory_symlink("..", work / "docs" / "to-parent");
  fs::create_directory_symlink("/", work / "to-root");
  fs::create_symlink("a.txt", work / "link-a");
  // Opening a pipe without a writer blocks, so a copy has to recognize it and leave it out.
  ASSERT_EQ(::mkfifo((work / "docs" / "pipe").c_str(), 0600), 0);
}

}  // namespace

TEST(SnapshotIds, Table) {
  // Ids become folder names. Refusing dots and slashes rules out "..", nested paths and the hidden
  // .tmp- names in one go. The length limit of 128 is inclusive.
  struct Case {
    std::string id;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {std::string(128, 'a'), nullptr},
      {"task_1-A", nullptr},
      {"", "task_id/snapshot 不能为空"},
      {std::string(129, 'a'), "task_id/snapshot 过长"},
      {"a.b", "task_id/snapshot 含非法字符（仅允许字母、数字、下划线、短横线）"},
      {"a/b", "task_id/snapshot 含非法字符（仅允许字母、数字、下划线、短横线）"},
      {"a b", "task_id/snapshot 含非法字符（仅允许字母、数字、下划线、短横线）"},
      {"任务", "task_id/snapshot 含非法字符（仅允许字母、数字、下划线、短横线）"},
      {".tmp-x", "task_id/snapshot 含非法字符（仅允许字母、数字、下划线、短横线）"},
  };
  for (const auto& c : cases) {
    auto r = validate_snapshot_id(c.id);
    if (c.error) {
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error(), c.error) << c.id;
    } else {
      EXPECT_TRUE(r) << c.id;
    }
  }
}

// Every name is one restore accepts: ASCII letters, digits, "-" and "_", at most 128 bytes.
TEST(SnapshotNames, LabelKeepsWhatRestoreAccepts) {
  EXPECT_EQ(snapshot_name(1700000000, "before edit #2!"), "1700000000-beforeedit2");
  EXPECT_EQ(snapshot_name(1700000000, "修改前_v-1"), "1700000000-_v-1");
  // Only ASCII counts as a letter or digit: of the first word n, c and d remain, while the Arabic
  // digits and full-width letters are dropped.
  EXPECT_EQ(snapshot_name(1700000000, "Ünïcödé ١٢٣ ｆｕｌｌ"), "1700000000-ncd");
  EXPECT_EQ(snapshot_name(1700000000, "!!! ..."), "1700000000-");
  EXPECT_EQ(snapshot_name(1700000000, ""), "1700000000-");
  // A time before 1970 is clamped to 0, since a minus sign would put an extra dash in front.
  EXPECT_EQ(snapshot_name(-5, "x"), "0-x");
  // The ten digits and the dash take 11 bytes, which leaves 128 - 11 = 117 for the label.
  EXPECT_EQ(snapshot_name(1700000000, std::string(300, 'a')), "1700000000-" + std::string(117, 'a'));
  for (const std::string& label : {std::string("修改前"), std::string("before edit #2!"), std::string(300, 'a')}) {
    EXPECT_TRUE(validate_snapshot_id(snapshot_name(1700000000, label))) << label;
  }
}

TEST(SnapshotNames, ASnapshotWithAChineseOrLongLabelRestores) {
  TempDir tmp;
  const auto w = tmp / "w";
  write_text(w / "a.txt", "before");
  // Both rounds use the same second, yet the names differ: the Chinese label is dropped entirely,
  // the long one is cut. The second round starts from the file that the first one restored.
  for (const std::string& label : {std::string("修改前"), std::string(200, 'x')}) {
    SCOPED_TRACE(label);
    auto name = snapshot_create(w.string(), "t", label, 1700000000);
    ASSERT_TRUE(name) << name.error();
    write_text(w / "a.txt", "after");
    auto restored = snapshot_restore(w.string(), "t", *name);
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(read_text(w / "a.txt"), "before");
  }
}

TEST(SnapshotWorkDir, RefusalsComeFirst) {
  TempDir tmp;
  EXPECT_EQ(snapshot_create("/", "t", "", 1).error(), "不允许对系统关键目录执行快照操作");
  EXPECT_EQ(snapshot_create("/etc", "t", "", 1).error(), "不允许对系统关键目录执行快照操作");
  // Joining with "/" leaves the ".." in the text, and its presence is refused without resolving
  // where it leads.
  EXPECT_EQ(snapshot_create((tmp.path() / ".." / "x").string(), "t", "", 1).error(), "work_dir 含非法的父目录引用（..）");
  EXPECT_EQ(snapshot_create("   ", "t", "", 1).error(), "work_dir 不能为空");
  EXPECT_TRUE(snapshot_create((tmp / "missing").string(), "t", "", 1).error().starts_with("工作目录无效或不存在："));
  // The work directory is valid here, so the error can only come from the task id.
  EXPECT_EQ(snapshot_create(tmp.path().string(), "a/b", "", 1).error(),
            "task_id/snapshot 含非法字符（仅允许字母、数字、下划线、短横线）");
  // Listing a task that never had a snapshot, or a folder that does not exist: nothing.
  EXPECT_EQ(snapshot_list(tmp.path().string(), "t").value(), std::vector<std::string>{});
  EXPECT_EQ(snapshot_list((tmp / "missing").string(), "t").value(), std::vector<std::string>{});
}

TEST(SnapshotCopy, EqualsRsyncWithTheSkipListAndSizeLimit) {
  TempDir tmp;
  const fs::path work = tmp / "work";
  build_tree(work, tmp / "outside");
  auto name = snapshot_create(work.string(), "task1", "first", 1700000000);
  ASSERT_TRUE(name) << name.error();
  EXPECT_EQ(*name, "1700000000-first");
  const fs::path snap = work / ".calvane" / "snapshots" / "task1" / *name;

  const fs::path reference = tmp / "reference";
  // rsync serves as an independent reference: -a keeps links as links, --no-D leaves out the pipe,
  // and --max-size sets the same limit as the snapshot.
  std::string rsync = "rsync -a --no-D --max-size=20971520";
  // The pattern built from each name ends in a slash, which matches directories only, and has none
  // in front, so it applies at every depth. Excluding .calvane also keeps the new snapshot out of
  // the reference.
  for (const char* skip : {".git", "dist", "target", ".calvane", "__pycache__", "node_modules"})
    rsync += std::string(" --exclude='") + skip + "/'";
  ASSERT_EQ(run(rsync + " " + quoted(work) + "/ " + quoted(reference) + "/"), 0);
  // Links are compared as links; following to-root would make diff walk the whole file system.
  EXPECT_EQ(run("diff -r --no-dereference " + quoted(reference) + " " + quoted(snap)), 0);
  EXPECT_TRUE(fs::is_symlink(snap / "to-root"));
  EXPECT_FALSE(fs::exists(snap / "docs" / "big.iso"));
  EXPECT_EQ(fs::file_size(snap / "docs" / "limit.bin"), 20971520u);
}

TEST(SnapshotRetention, EleventhDropsTheOldestAndASameSecondNameIsReplacedWhole) {
  TempDir tmp;
  const fs::path work = tmp / "work";
  write_text(work / "a.txt", "1");
  // The times run from 1700000000 to 1700000010. Ten snapshots are kept, so the one ending in 00
  // is dropped.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(snapshot_create(work.string(), "t", "s", 1700000000 + i));
  auto names = snapshot_list(work.string(), "t").value();
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(names.front(), "1700000001-s");
  EXPECT_EQ(names.back(), "1700000010-s");

  write_text(work / "b.txt", "2");
  ASSERT_TRUE(snapshot_create(work.string(), "t", "s", 1700000010));
  fs::remove(work / "a.txt");
  // Same name again, now without a.txt. Copying over the existing folder would leave the old a.txt
  // in it; a full replacement does not.
  ASSERT_TRUE(snapshot_create(work.string(), "t", "s", 1700000010));
  const fs::path snap = work / ".calvane" / "snapshots" / "t" / "1700000010-s";
  EXPECT_FALSE(fs::exists(snap / "a.txt")) << "the second copy replaces the first whole";
  EXPECT_EQ(read_text(snap / "b.txt"), "2");
  EXPECT_EQ(snapshot_list(work.string(), "t").value().size(), 10u);
}

TEST(SnapshotCreate, ACopyFailingMidwayLeavesNothingBehind) {
  TempDir tmp;
  const fs::path work = tmp / "work";
  write_text(work / "small.txt", "ok");
  write_text(work / "zz-large.bin", std::string(2 << 20, 'x'));
  // The file size limit applies to a whole process and a lowered hard limit is not easily raised
  // again, so the failing create runs in a child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Writes past 1 MiB fail with EFBIG in this process only.
    std::signal(SIGXFSZ, SIG_IGN);
    // 1 << 20 is 1 MiB, half the size of the large file, so its copy breaks off partway while the
    // small one fits.
    struct rlimit limit {1 << 20, 1 << 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto r = snapshot_create(work.string(), "t", "x", 1700000000);
    // _exit skips destructors, so the child does not delete the temporary folder that the parent
    // still needs. The exit code carries the result, as a failed check in the child would not
    // reach the parent.
    _exit(!r && r.error().starts_with("复制文件 ") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(snapshot_list(work.string(), "t").value(), std::vector<std::string>{});
  // Looks at the folder itself, because a leftover hidden copy need not appear in the listing.
  EXPECT_TRUE(fs::is_empty(work / ".calvane" / "snapshots" / "t")) << "the partial copy is removed";
}

namespace {

// The hidden copies under the task's folder, by name.
std::vector<std::string> copies_in(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.path().filename().string().starts_with(".tmp-")) out.push_back(e.path().filename().string());
  }
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the folder's own times back. Call it after the last change inside, since adding an entry
// makes the folder new again.
void age(const fs::path& folder, int seconds) {
  const timespec times[2] = {{::time(nullptr) - seconds, 0}, {::time(nullptr) - seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
}

}  // namespace

TEST(SnapshotCreate, CopiesOfEndedProcessesAreSweptOthersStay) {
  TempDir tmp;
  const fs::path work = tmp / "work";
  const fs::path root = work / ".calvane" / "snapshots" / "t";
  for (int i = 0; i < 50; ++i) write_text(work / "d" / ("f" + std::to_string(i)), "x");
  // A create stopped just as it moves its finished copy into place: alive, holding its copy.
  int ready[2];
  // Through this pipe the child reports that it has reached the rename.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    orv::testing::make_renames_stop(ready[1]);
    (void)snapshot_create(work.string(), "t", "stopped", 1700000000);
    _exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the child reports. The parent has closed its own writing end, so a child that
  // dies early gives end of file and a result of 0 instead of a hang.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  const auto in_progress = copies_in(root);
  ASSERT_EQ(in_progress.size(), 1u);
  EXPECT_TRUE(fs::exists(root / in_progress[0] / "d" / "f49"));
  // An hour old, so its age would condemn it; the lock of the living process is what has to
  // protect it.
  age(root / in_progress[0], 3600);
  // A copy of a process that ended long ago, and one made a moment ago by a process that has not
  // taken its lock yet.
  write_text(root / ".tmp-crashed" / "d" / "f0", "x");
  age(root / ".tmp-crashed", 3600);
  fs::create_directories(root / ".tmp-fresh");

  ASSERT_TRUE(snapshot_create(work.string(), "t", "a", 1700000001));
  // One copy is kept for its lock and one for its youth; the old copy without an owner is gone.
  auto kept = std::vector<std::string>{".tmp-fresh", in_progress[0]};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(copies_in(root), kept);

  // The stopped create dies: its copy is nobody's any more.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(snapshot_create(work.string(), "t", "b", 1700000002));
  EXPECT_EQ(copies_in(root), std::vector<std::string>{".tmp-fresh"});
  // At 61 seconds a copy without a lock is old enough to count as abandoned.
  age(root / ".tmp-fresh", 61);
  ASSERT_TRUE(snapshot_create(work.string(), "t", "c", 1700000003));
  EXPECT_EQ(copies_in(root), std::vector<std::string>{});
  // The stopped create never finished its move, so its name is missing from the list.
  EXPECT_EQ(snapshot_list(work.string(), "t").value(), (std::vector<std::string>{"1700000001-a", "1700000002-b", "1700000003-c"}));
}

TEST(SnapshotRestore, BringsBackTheSnapshotAndKeepsWhatNoSnapshotHolds) {
  TempDir tmp;
  const fs::path work = tmp / "work";
  build_tree(work, tmp / "outside");
  auto name = snapshot_create(work.string(), "t", "", 1700000000).value();

  // One change of each kind follows: edited, deleted, added at the top and further down, a link
  // removed, a link added, and a file added inside a skip-list folder.
  write_text(work / "a.txt", "changed");
  fs::remove(work / "docs" / "b.md");
  write_text(work / "new.txt", "new");
  write_text(work / "docs" / "new-inner.txt", "new");
  fs::remove(work / "to-outside");
  fs::create_directory_symlink(tmp / "outside", work / "late-link");
  write_text(work / ".git" / "late", "kept");

  auto restored = snapshot_restore(work.string(), "t", name);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, name);
  EXPECT_EQ(read_text(work / "a.txt"), "alpha");
  EXPECT_EQ(read_text(work / "docs" / "b.md"), "beta");
  EXPECT_FALSE(fs::exists(work / "new.txt"));
  EXPECT_FALSE(fs::exists(work / "docs" / "new-inner.txt"));
  // symlink_status looks at the link itself, so a dangling link would also count as still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(work / "late-link")));
  EXPECT_EQ(fs::read_symlink(work / "to-outside"), tmp / "outside");
  EXPECT_EQ(read_text(tmp / "outside" / "secret.txt"), "outside") << "a link's target is never touched";
  // Kept in place: skip-list folders at any depth, files over 20 MiB.
  EXPECT_EQ(read_text(work / ".git" / "late"), "kept");
  EXPECT_EQ(read_text(work / "src" / "node_modules" / "y.js"), "nested");
  EXPECT_EQ(read_text(work / "src" / "dist" / "out.js"), "built");
  // This file is in no snapshot, so its absence there must not be taken as a reason to delete it.
  // 21 << 20 is its 21 MiB in bytes.
  EXPECT_EQ(fs::file_size(work / "docs" / "big.iso"), 21u << 20);
  EXPECT_EQ(read_text(work / "src" / "main.cpp"), "int main() {}");
  EXPECT_TRUE(fs::exists(work / ".calvane" / "snapshots" / "t" / name)) << "restoring keeps the snapshot";
}

// Only what changed is written back: a file with the snapshot's bytes keeps its inode (a restore of
// a large tree after a small change costs little), while a same-size edit, a changed mode and a
// folder replaced by a file are all put back.
TEST(SnapshotRestore, RewritesOnlyWhatChanged) {
  TempDir tmp;
  const fs::path work = tmp / "work";
  build_tree(work, tmp / "outside");
  fs::permissions(work / "docs" / "b.md", fs::perms(0640));
  auto name = snapshot_create(work.string(), "t", "", 1700000000).value();
  // lstat reports on the path itself without following links; 0 stands for a path that cannot be
  // read.
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto untouched = inode(work / "src" / "main.cpp");
  // Five bytes like "alpha", so comparing sizes alone would miss the edit.
  write_text(work / "a.txt", "ALPHA");
  fs::permissions(work / "docs" / "b.md", fs::perms(0600));
  // The snapshot has a folder where a file now stands, so the file must go before the folder's
  // content can return.
  fs::remove_all(work / "docs" / "deep");
  write_text(work / "docs" / "deep", "now a file");
  // Same bytes with a new time: restore has to set the time back without writing the file again.
  fs::last_write_time(work / "src" / "main.cpp", fs::file_time_type::clock::now());

  ASSERT_TRUE(snapshot_restore(work.string(), "t", name));
  EXPECT_EQ(read_text(work / "a.txt"), "alpha");
  EXPECT_EQ(fs::status(work / "docs" / "b.md").permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(read_text(work / "docs" / "deep" / "c.bin"), std::string("\0\1\2", 3));
  // An unchanged inode shows that the file was not replaced by a fresh copy.
  EXPECT_EQ(inode(work / "src" / "main.cpp"), untouched);
  EXPECT_EQ(fs::last_write_time(work / "src" / "main.cpp"),
            fs::last_write_time(work / ".calvane" / "snapshots" / "t" / name / "src" / "main.cpp"));
  EXPECT_EQ(fs::read_symlink(work / "link-a"), "a.txt");
}

TEST(SnapshotRestore, RefusalsChangeNothing) {
  TempDir tmp;
  const fs::path work = tmp / "work";
  write_text(work / "a.txt", "1");
  // The id is well-formed, so the check passes and the lookup is what fails.
  EXPECT_EQ(snapshot_restore(work.string(), "t", "1700000000-x").error(), "快照不存在：1700000000-x");
  // A folder named with Chinese letters (not made by snapshot_create) is listed but refused by
  // the identifier check.
  const std::string name = "1700000000-中文";
  write_text(work / ".calvane" / "snapshots" / "t" / name / "a.txt", "0");
  EXPECT_EQ(snapshot_list(work.string(), "t").value(), std::vector<std::string>{name});
  EXPECT_EQ(snapshot_restore(work.string(), "t", name).error(),
            "task_id/snapshot 含非法字符（仅允许字母、数字、下划线、短横线）");
  // The planted snapshot holds "0", so a restore that had gone ahead would show here.
  EXPECT_EQ(read_text(work / "a.txt"), "1");
}
