// The data-root rule and the operations around it, on temporary folders with an injected
// environment and drive list.

#include "orv/data_root.hpp"
#include "orv/log.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using orv::data_root::copy_dir_recursive;
using orv::data_root::count_files_recursive;
using orv::data_root::default_work_dir;
using orv::data_root::ensure_data_root;
using orv::data_root::is_skipped_dir_name;
using orv::data_root::legacy_data_dir;
using orv::data_root::migrate_legacy_data;
using orv::data_root::resolve_data_root;
using orv::testing::read_text;
using orv::testing::TempDir;
using orv::testing::write_text;

namespace {

// The ULL suffix keeps the arithmetic in 64 bits; 100 * GiB would not fit in 32.
constexpr std::uint64_t GiB = 1024ULL * 1024 * 1024;

// A host whose environment, folders and drives are the test's.
class FakeHost : public orv::platform::Host {
 public:
  std::map<std::string, std::string> vars;
  // The vector's order is the scan order, which decides ties. An absent size stands for a drive
  // whose free space can't be read.
  std::vector<std::pair<fs::path, std::optional<std::uint64_t>>> drives;
  std::optional<fs::path> documents;

  std::optional<std::string> env(std::string_view name) const override {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  std::optional<fs::path> documents_dir() const override { return documents; }
  std::vector<fs::path> fixed_drives() const override {
    std::vector<fs::path> out;
    for (auto& d : drives) out.push_back(d.first);
    return out;
  }
  // Looks the drive up by exact path. A root that was never added looks the same as a drive of
  // unknown size.
  std::optional<std::uint64_t> free_bytes(const fs::path& root) const override {
    for (auto& d : drives)
      if (d.first == root) return d.second;
    return std::nullopt;
  }
};

// Captures log lines for the duration of a test.
class LogCapture {
 public:
  // The sink holds a pointer to this object, so the capture must stay in place until its
  // destructor uninstalls the logger. The logger is process-wide, so tests keep one capture alive
  // at a time.
  LogCapture() {
    orv::log::install({orv::log::Level::info, {orv::log::make_callback_sink(
                                                  [this](orv::log::Level level, std::string_view, std::string_view m) {
                                                    // The lock lets code under test log from other
                                                    // threads while a test reads the lines.
                                                    std::lock_guard lock(mutex_);
                                                    // The message arrives as a view, so its text is
                                                    // copied to remain valid after the callback returns.
                                                    lines_.push_back({level, std::string(m)});
                                                  })}});
  }
  ~LogCapture() { orv::log::uninstall(); }
  // Returns a snapshot. Lines logged later don't appear in it, so tests call this again after each
  // step.
  std::vector<std::pair<orv::log::Level, std::string>> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<orv::log::Level, std::string>> lines_;
};

class DataRootTest : public ::testing::Test {
 protected:
  TempDir tmp;
  FakeHost host;
  // Members are initialised in declaration order: config needs tmp, and legacy needs config, so
  // this order must stay.
  fs::path config = tmp / "config";  // the roaming application-data folder
  fs::path legacy = config / "com.calvane.desktop";

  // With this variable set, the pointer file and the legacy data are looked up under the temporary
  // folder. Tests of the other fallbacks clear the variables first.
  void SetUp() override { host.vars["XDG_CONFIG_HOME"] = config.string(); }
  // Creates the drive's folder and appends it to the scan list, but leaves the "Calvane" folder
  // inside it to the code under test. Calling it twice with one name adds two entries.
  fs::path drive(const std::string& name, std::optional<std::uint64_t> free) {
    fs::path root = tmp / "drives" / name;
    fs::create_directories(root);
    host.drives.emplace_back(root, free);
    return root;
  }
};

TEST_F(DataRootTest, DriveScanSkipsADriveWhereTheFolderCannotBeCreated) {
  const fs::path locked = drive("d", 100 * GiB);  // most free space, but not ours to write
  drive("e", 6 * GiB);
  // As root every folder is writable: make the drive a read-only mount in a private mount
  // namespace of a child. Otherwise the drive's permissions are enough.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code: 0 means drive e was picked, 1 means it was not, and
  // 77 means the read-only drive could not be set up. It leaves with _exit, so no destructor
  // removes the temporary folder the parent still uses.
  if (child == 0) {
    if (::geteuid() == 0) {
      if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
      // Three steps in a fixed order: make all mounts private so nothing spreads to the rest of
      // the machine, bind the drive onto itself so it becomes a mount of its own, then remount
      // that one read-only.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(locked.c_str(), locked.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, locked.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        ::_exit(77);
      }
    } else {
      // Read and execute let the folder be listed and entered, but nothing can be created in it.
      fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    }
    const auto root = orv::data_root::resolve_data_root(host, orv::data_root::Logging::off);
    const bool picked_e = root && *root == tmp / "drives" / "e" / "Calvane";
    ::_exit(picked_e ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A permission change made by the child stays on disk after it exits. The owner's rights are
  // restored so the temporary folder can be deleted.
  fs::permissions(locked, fs::perms::owner_all, fs::perm_options::add);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
    GTEST_SKIP() << "needs a private mount namespace (unshare -m, as root) to make a read-only drive";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the unwritable drive was chosen";
}

TEST_F(DataRootTest, DriveScanPicksMostFreeSpaceEarlierWinsTiesAndNeedsFiveGiB) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::optional<std::uint64_t>>> drives;
    std::optional<std::string> expected;
  };
  // The two rows around min_drive_free_bytes fix the limit as inclusive: the exact amount passes,
  // one byte less does not.
  const std::vector<Case> cases = {
      {"two equal drives: the earlier wins", {{"d", 6 * GiB}, {"e", 6 * GiB}}, "d"},
      {"strictly more free space wins", {{"d", 6 * GiB}, {"e", 7 * GiB}}, "e"},
      {"exactly 5 GiB qualifies", {{"d", orv::data_root::min_drive_free_bytes}}, "d"},
      {"one byte short does not", {{"d", orv::data_root::min_drive_free_bytes - 1}}, std::nullopt},
      {"free space unknown is skipped", {{"d", std::nullopt}, {"e", 6 * GiB}}, "e"},
      {"no drives", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the list is reset; drive folders from earlier rows remain on disk. That works because a
    // scan must leave no "Calvane" folder behind.
    host.drives.clear();
    for (auto& [name, free] : c.drives) drive(name, free);
    const auto root = resolve_data_root(host);
    if (!c.expected) {
      EXPECT_FALSE(root.has_value());
    } else {
      ASSERT_TRUE(root.has_value());
      EXPECT_EQ(*root, tmp / "drives" / *c.expected / "Calvane");
      EXPECT_FALSE(fs::exists(*root)) << "the scan creates nothing";
    }
  }
}

// A usable drive and a pointer file are both present, so the result shows the variable beating
// both. None of the folders in the wanted path exist beforehand.
TEST_F(DataRootTest, EnvironmentVariableComesFirstAndIsCreated) {
  drive("d", 100 * GiB);
  write_text(legacy / ".data_root", (tmp / "pointed").string());
  const fs::path wanted = tmp / "env" / "deep" / "root";
  host.vars["QV_DATA_ROOT"] = wanted.string();
  LogCapture log;
  EXPECT_EQ(resolve_data_root(host), wanted);
  EXPECT_TRUE(fs::is_directory(wanted));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DataRootTest, BadEnvironmentValuesFallThrough) {
  write_text(legacy / ".data_root", (tmp / "pointed").string());
  {
    SCOPED_TRACE("relative: skipped without a log line");
    LogCapture log;
    host.vars["QV_DATA_ROOT"] = "relative/root";
    EXPECT_EQ(resolve_data_root(host), tmp / "pointed");
    EXPECT_TRUE(log.lines().empty());
    // A relative value would be created under the current folder, so that is where this looks.
    EXPECT_FALSE(fs::exists("relative"));
  }
  {
    SCOPED_TRACE("absolute but under a file: error line, then the pointer file");
    LogCapture log;
    // No folder can be created below a regular file, not even by root, so this failure doesn't
    // depend on who runs the test.
    write_text(tmp / "a-file", "x");
    const std::string bad = (tmp / "a-file" / "root").string();
    host.vars["QV_DATA_ROOT"] = bad;
    EXPECT_EQ(resolve_data_root(host), tmp / "pointed");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, orv::log::Level::error);
    EXPECT_EQ(lines[0].second, "[qv_data_root] QV_DATA_ROOT=" + bad + " 无法创建/访问，跳过此选项");
  }
  {
    SCOPED_TRACE("webhand's silent resolution logs nothing");
    // QV_DATA_ROOT still holds the bad absolute value from the block above, which logged an error
    // there. The same fallback must now happen silently.
    LogCapture log;
    EXPECT_EQ(resolve_data_root(host, orv::data_root::Logging::off), tmp / "pointed");
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST_F(DataRootTest, PointerFileContentTable) {
  // The drive gives every ignored pointer file a fallback of its own, so "ignored" and "used" end
  // in different paths.
  drive("d", 6 * GiB);
  const fs::path scanned = tmp / "drives" / "d" / "Calvane";
  const std::string abs = (tmp / "pointed").string();
  struct Case {
    const char* what;
    std::optional<std::string> content;  // absent: no file
    fs::path expected;
  };
  // The Unicode blanks take two or three bytes each in UTF-8, so trimming must work on characters,
  // not bytes. The garbage row starts with a zero byte and therefore passes its length, 10,
  // explicitly; without it the string would be empty.
  const std::vector<Case> cases = {
      {"plain absolute path", abs, abs},
      {"line end and blanks are trimmed", abs + "\r\n  \t", abs},
      {"Unicode white space is trimmed", "\u3000" + abs + "\u00A0\u2029", abs},
      {"relative path is ignored", "relative/dir", scanned},
      {"empty content is ignored", "", scanned},
      {"only blanks are ignored", " \n ", scanned},
      {"not UTF-8 is ignored", std::string("/tmp/\xff\xfe"), scanned},
      {"binary garbage is ignored", std::string("\0\x01\x02garbage", 10), scanned},
      {"no pointer file", std::nullopt, scanned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the previous row's pointer file, so the row without one really has none.
    fs::remove_all(legacy);
    if (c.content) write_text(legacy / ".data_root", *c.content);
    EXPECT_EQ(resolve_data_root(host), c.expected);
  }
  SCOPED_TRACE("pointer file is a folder");
  fs::remove_all(legacy);
  // A folder under the pointer file's name can't be read as text and counts as no pointer at all.
  fs::create_directories(legacy / ".data_root");
  EXPECT_EQ(resolve_data_root(host), scanned);
}

TEST_F(DataRootTest, NoRoamingFolderMeansNoPointerFileAndNoLegacyFolder) {
  // Clearing the variables removes the one SetUp provided, and no drive was added, so every source
  // of a root is gone.
  host.vars.clear();
  EXPECT_FALSE(legacy_data_dir(host).has_value());
  EXPECT_FALSE(resolve_data_root(host).has_value());
  // HOME alone is enough: the roaming folder then becomes .config below it.
  host.vars["HOME"] = (tmp / "home").string();
  EXPECT_EQ(legacy_data_dir(host), tmp / "home" / ".config" / "com.calvane.desktop");
}

TEST_F(DataRootTest, EnsureWritesPointerFileOnceSoALaterRunKeepsTheRoot) {
  drive("d", 6 * GiB);
  const fs::path env_root = tmp / "from-env";
  host.vars["QV_DATA_ROOT"] = env_root.string();
  ASSERT_EQ(ensure_data_root(host), env_root);
  EXPECT_EQ(read_text(legacy / ".data_root"), env_root.string());
  // The marker is written even though there was no legacy data to copy.
  EXPECT_EQ(read_text(env_root / ".migrated"), "1");
  // Writability is tested with a real file, which must be gone again afterwards.
  EXPECT_FALSE(fs::exists(env_root / ".write_probe"));

  // A later run without the variable keeps the same root.
  host.vars.erase("QV_DATA_ROOT");
  EXPECT_EQ(ensure_data_root(host), env_root);

  // An existing pointer file is never rewritten.
  host.vars["QV_DATA_ROOT"] = (tmp / "other").string();
  // The variable decides this run only. The pointer file keeps the first root, so a run without
  // the variable would go back to it.
  EXPECT_EQ(ensure_data_root(host), tmp / "other");
  EXPECT_EQ(read_text(legacy / ".data_root"), env_root.string());
}

TEST_F(DataRootTest, EnsureFromDriveScanCreatesTheDriveFolder) {
  drive("d", 6 * GiB);
  const fs::path expected = tmp / "drives" / "d" / "Calvane";
  ASSERT_EQ(ensure_data_root(host), expected);
  // Resolving merely names the drive folder; ensuring is the step that creates it.
  EXPECT_TRUE(fs::is_directory(expected));
  // The pointer file pins the choice: it is consulted before the drives, so a later change in free
  // space doesn't move the data.
  EXPECT_EQ(read_text(legacy / ".data_root"), expected.string());
}

TEST_F(DataRootTest, UnusableCandidatesGiveNoneWithTheirWarning) {
  // One capture spans all three blocks, so the expected line counts add up: 1, then 2, then still
  // 2.
  LogCapture log;
  {
    SCOPED_TRACE("pointer names a folder under a file: cannot be created");
    write_text(tmp / "blocker", "x");
    write_text(legacy / ".data_root", (tmp / "blocker" / "root").string());
    drive("d", 6 * GiB);
    // A pointer to an unusable folder ends the search. Falling back to the drive would silently
    // start a second, empty data root.
    EXPECT_FALSE(ensure_data_root(host).has_value());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, orv::log::Level::warn);
    EXPECT_TRUE(lines[0].second.starts_with("[qv_data_root] 无法创建数据目录 " + (tmp / "blocker" / "root").string() +
                                            "，回退到 "))
        << lines[0].second;
    EXPECT_FALSE(fs::exists(tmp / "drives" / "d" / "Calvane")) << "the drive scan is not consulted";
    EXPECT_EQ(read_text(legacy / ".data_root"), (tmp / "blocker" / "root").string()) << "pointer untouched";
  }
  {
    SCOPED_TRACE("root exists but the probe cannot be written");
    const fs::path root = tmp / "unwritable";
    // Opening a folder for writing as a file fails for every user, so the probe fails even when
    // the tests run as root.
    fs::create_directories(root / ".write_probe");  // a folder where the probe file should go
    write_text(legacy / ".data_root", root.string());
    EXPECT_FALSE(ensure_data_root(host).has_value());
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].first, orv::log::Level::warn);
    EXPECT_TRUE(lines[1].second.starts_with("[qv_data_root] 数据目录 " + root.string() + " 不可写，回退到 "))
        << lines[1].second;
    EXPECT_FALSE(fs::exists(root / ".migrated"));
  }
  {
    SCOPED_TRACE("nothing at all: none, no log line");
    // This removes the pointer file as well, since it lives in the legacy folder.
    fs::remove_all(legacy);
    host.drives.clear();
    EXPECT_FALSE(ensure_data_root(host).has_value());
    EXPECT_EQ(log.lines().size(), 2u);
  }
}

TEST_F(DataRootTest, LegacyMigrationCopiesOnceWithItsLimits) {
  const fs::path root = tmp / "root";
  host.vars["QV_DATA_ROOT"] = root.string();
  // This file makes the migration start; a legacy folder without such a trigger file is not copied
  // at all.
  write_text(legacy / "sidecar" / "opencode.db", "db");
  write_text(legacy / "notes" / "a.txt", "legacy a");
  // The skipped folder sits two levels down, so the skip list must apply at every depth and not
  // just at the top.
  write_text(legacy / "deep" / "x" / "node_modules" / "m.js", "skipped");
  // The skip list applies to folders only, so a regular file with a listed name is still copied.
  write_text(legacy / "dist", "a file named dist is copied");
  write_text(legacy / ".git" / "HEAD", "skipped");
  {
    std::ofstream big(legacy / "big.bin", std::ios::binary);
    // Seeking to one byte before the end and writing a single byte gives a file of exactly 21 MiB
    // without writing the rest.
    big.seekp(21 * 1024 * 1024 - 1);
    big.put('x');
  }
  {
    std::ofstream exact(legacy / "exact.bin", std::ios::binary);
    // This file is exactly as large as the limit and must be copied, so only larger files are left
    // out.
    exact.seekp(orv::data_root::max_copied_file_bytes - 1);
    exact.put('x');
  }
  write_text(root / "notes" / "a.txt", "old content is overwritten");

  LogCapture log;
  ASSERT_EQ(ensure_data_root(host), root);
  EXPECT_EQ(read_text(root / "notes" / "a.txt"), "legacy a");
  EXPECT_TRUE(fs::exists(root / "sidecar" / "opencode.db"));
  EXPECT_TRUE(fs::is_regular_file(root / "dist"));
  EXPECT_TRUE(fs::exists(root / "exact.bin"));
  EXPECT_FALSE(fs::exists(root / "big.bin"));
  EXPECT_FALSE(fs::exists(root / "deep" / "x" / "node_modules"));
  EXPECT_FALSE(fs::exists(root / ".git"));
  EXPECT_EQ(read_text(root / ".migrated"), "1");
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  // Only the last line is checked as the migration summary, so other lines may come before it.
  EXPECT_EQ(lines.back().first, orv::log::Level::info);
  EXPECT_TRUE(lines.back().second.starts_with("[qv_data_root] 从 " + legacy.string() + " 迁移 ")) << lines.back().second;

  // The marker stops any later migration, even when the legacy folder changed.
  write_text(legacy / "later.txt", "new");
  ASSERT_EQ(ensure_data_root(host), root);
  EXPECT_FALSE(fs::exists(root / "later.txt"));
}

TEST_F(DataRootTest, LegacyWithoutTriggerFilesCopiesNothingButMarks) {
  const fs::path root = tmp / "root";
  host.vars["QV_DATA_ROOT"] = root.string();
  write_text(legacy / "sidecar" / "other.txt", "x");
  // Having nothing to migrate counts as done: the call succeeds and sets the marker, which stops
  // later attempts.
  ASSERT_EQ(ensure_data_root(host), root);
  EXPECT_FALSE(fs::exists(root / "sidecar"));
  EXPECT_EQ(read_text(root / ".migrated"), "1");
}

TEST_F(DataRootTest, FailedMigrationLeavesNoMarkerAndIsRetried) {
  const fs::path root = tmp / "root";
  host.vars["QV_DATA_ROOT"] = root.string();
  write_text(legacy / "sidecar" / "auth.json", "{}");
  write_text(legacy / "clash" / "f.txt", "x");
  // A file where a folder must be created makes the copy fail part of the way through, whatever
  // the user's rights.
  write_text(root / "clash", "a file where the legacy folder has a folder");

  LogCapture log;
  EXPECT_FALSE(ensure_data_root(host).has_value());
  EXPECT_FALSE(fs::exists(root / ".migrated"));
  // A failed call must not record the root, or later runs would be bound to a folder whose
  // migration never finished.
  EXPECT_FALSE(fs::exists(legacy / ".data_root")) << "no pointer file for a failed call";
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, orv::log::Level::error);
  EXPECT_TRUE(lines[0].second.starts_with("[qv_data_root] 迁移失败 " + legacy.string() + "，回退到旧 "));
  EXPECT_NE(lines[0].second.find("创建目录失败 " + (root / "clash").string() + "："), std::string::npos)
      << lines[0].second;

  fs::remove(root / "clash");
  // Without a marker the whole copy runs again. Files already copied by the failed attempt are no
  // obstacle, since existing files are overwritten.
  ASSERT_EQ(ensure_data_root(host), root);
  EXPECT_EQ(read_text(root / "clash" / "f.txt"), "x");
  EXPECT_EQ(read_text(root / ".migrated"), "1");
}

TEST_F(DataRootTest, RootInsideTheLegacyFolderDoesNotCopyIntoItself) {
  const fs::path root = legacy / "data";
  host.vars["QV_DATA_ROOT"] = root.string();
  write_text(legacy / "sidecar" / "opencode.db", "db");
  ASSERT_EQ(ensure_data_root(host), root);
  EXPECT_TRUE(fs::exists(root / "sidecar" / "opencode.db"));
  // The copy walks the legacy folder and meets its own destination there. It must leave that
  // folder out, or it would nest data inside data.
  EXPECT_FALSE(fs::exists(root / "data"));
}

TEST(DataRootCopy, ErrorsAndCounting) {
  TempDir tmp;
  EXPECT_EQ(copy_dir_recursive(tmp / "missing", tmp / "out").error(),
            "读目录失败 " + (tmp / "missing").string() + "：No such file or directory");
  write_text(tmp / "file", "x");
  // The source is missing here as well, yet the error names the destination. This fixes the order:
  // the destination is created before the source is read.
  EXPECT_EQ(copy_dir_recursive(tmp / "src", tmp / "file" / "out").error(),
            "创建目录失败 " + (tmp / "file" / "out").string() + "：Not a directory");

  write_text(tmp / "tree" / "a", "1");
  write_text(tmp / "tree" / "node_modules" / "b", "2");
  write_text(tmp / "tree" / "sub" / "c", "3");
  fs::create_symlink(tmp / "tree" / "sub", tmp / "tree" / "link-to-sub");
  // The three files are a, node_modules/b and sub/c, so counting ignores the skip list that
  // copying obeys. The fallback 99 makes a failed call differ from every expected count.
  EXPECT_EQ(count_files_recursive(tmp / "tree").value_or(99), 3u) << "links neither counted nor entered";
  EXPECT_EQ(count_files_recursive(tmp / "nothing").value_or(99), 0u);
  // A missing legacy folder is zero copied files, not an error, and it must not create the root as
  // a side effect.
  EXPECT_EQ(migrate_legacy_data(tmp / "nothing", tmp / "root").value_or(99), 0u);
  EXPECT_FALSE(fs::exists(tmp / "root"));
}

TEST(DataRootCopy, LinksAreCopiedAsLinksAndSpecialFilesLeftOut) {
  TempDir tmp;
  write_text(tmp / "outside" / "secret", "outside");
  write_text(tmp / "tree" / "a", "1");
  // Following these links would copy files from outside the tree, loop through the parent or walk
  // the whole file system. Each must arrive as a link with its target text unchanged.
  fs::create_directory_symlink(tmp / "outside", tmp / "tree" / "to-outside");
  fs::create_directory_symlink("..", tmp / "tree" / "to-parent");
  fs::create_directory_symlink("/", tmp / "tree" / "to-root");
  fs::create_symlink("missing", tmp / "tree" / "dangling");
  // Opening a FIFO for reading normally blocks until a writer appears, so a copy that tried to
  // read it could hang.
  ASSERT_EQ(::mkfifo((tmp / "tree" / "fifo").c_str(), 0600), 0);
  // The destination already holds links where a file and a folder go: replaced, never followed.
  write_text(tmp / "victim" / "a", "victim");
  write_text(tmp / "victim-dir" / "keep", "victim");
  fs::create_directories(tmp / "out");
  // Writing through this link would overwrite victim/a instead of creating a file in the
  // destination.
  fs::create_symlink(tmp / "victim" / "a", tmp / "out" / "a");
  write_text(tmp / "tree" / "sub" / "c", "3");
  fs::create_directory_symlink(tmp / "victim-dir", tmp / "out" / "sub");

  ASSERT_TRUE(copy_dir_recursive(tmp / "tree", tmp / "out"));
  EXPECT_EQ(fs::read_symlink(tmp / "out" / "to-outside"), tmp / "outside");
  EXPECT_EQ(fs::read_symlink(tmp / "out" / "to-parent"), "..");
  EXPECT_EQ(fs::read_symlink(tmp / "out" / "to-root"), "/");
  EXPECT_EQ(fs::read_symlink(tmp / "out" / "dangling"), "missing");
  // symlink_status looks at the entry itself, so a dangling link left under this name would also
  // be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "out" / "fifo")));
  EXPECT_FALSE(fs::is_symlink(tmp / "out" / "a"));
  EXPECT_EQ(read_text(tmp / "out" / "a"), "1");
  EXPECT_FALSE(fs::is_symlink(tmp / "out" / "sub"));
  EXPECT_EQ(read_text(tmp / "out" / "sub" / "c"), "3");
  EXPECT_EQ(read_text(tmp / "victim" / "a"), "victim");
  // Together with the next line this shows that the linked folder kept its file and received
  // nothing new.
  EXPECT_EQ(fs::directory_iterator(tmp / "victim-dir")->path().filename(), "keep");
  EXPECT_FALSE(fs::exists(tmp / "victim-dir" / "c"));
}

// The whole name must match: different case, a longer name and the empty name all fail.
TEST(DataRootCopy, SkipListIsExactAndCaseSensitive) {
  for (const char* name : {".git", "dist", "target", ".calvane", "__pycache__", "node_modules"})
    EXPECT_TRUE(is_skipped_dir_name(name)) << name;
  for (const char* name : {"Dist", ".GIT", "node_modules2", "targets", "", "src"})
    EXPECT_FALSE(is_skipped_dir_name(name)) << name;
}

// The blocks run in order on one host, and each starts from the variables and folders the previous
// one left.
TEST_F(DataRootTest, DefaultWorkDirFallbacks) {
  host.vars.clear();
  {
    SCOPED_TRACE("Documents folder known");
    host.documents = tmp / "docs";
    // A known Documents folder is used directly; the home-based fallbacks below add "Documents"
    // themselves.
    EXPECT_EQ(default_work_dir(host).value_or(""), (tmp / "docs" / "Orvanta").string());
    EXPECT_TRUE(fs::is_directory(tmp / "docs" / "Orvanta"));
  }
  host.documents.reset();
  {
    SCOPED_TRACE("USERPROFILE before HOME");
    host.vars["USERPROFILE"] = (tmp / "u").string();
    host.vars["HOME"] = (tmp / "h").string();
    EXPECT_EQ(default_work_dir(host).value_or(""), (tmp / "u" / "Documents" / "Orvanta").string());
    host.vars.erase("USERPROFILE");
    EXPECT_EQ(default_work_dir(host).value_or(""), (tmp / "h" / "Documents" / "Orvanta").string());
  }
  {
    SCOPED_TRACE("neither: the app data dir");
    host.vars.erase("HOME");
    host.vars["XDG_CONFIG_HOME"] = (tmp / "cfg").string();
    // The application's own folder is the last resort. Its name differs from the legacy folder
    // used for the data root.
    EXPECT_EQ(default_work_dir(host).value_or(""), (tmp / "cfg" / "com.orvanta.desktop" / "Orvanta").string());
  }
  {
    SCOPED_TRACE("nothing at all");
    host.vars.clear();
    EXPECT_EQ(default_work_dir(host).error(), "无法定位任何可用基础目录");
  }
  {
    SCOPED_TRACE("a file in the way");
    host.vars["HOME"] = (tmp / "fh").string();
    // A regular file named Documents blocks the folder below it, so creation fails for root too.
    write_text(tmp / "fh" / "Documents", "x");
    EXPECT_EQ(default_work_dir(host).error(), "创建默认工作目录失败: Not a directory");
  }
  {
    SCOPED_TRACE("not valid text");
    // The byte 0xFF never occurs in valid UTF-8. HOME is still set from the block above, so the
    // error also shows that a bad Documents path does not fall through to the home folder.
    host.documents = tmp / "bad\xff";
    EXPECT_EQ(default_work_dir(host).error(), "默认工作目录路径含非法字符");
  }
}

TEST(Platform, DriveCandidatesFromMountinfo) {
  // Twelve lines, of which the last is malformed and dropped, leave 11 mounts. In this format a
  // space inside a path is written as the octal escape \040, so the parser must decode
  // "/data\040disk".
  const std::string mountinfo =
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "28 27 254:0 / /also-root rw - ext4 /dev/vda rw\n"
      "30 27 8:17 / /srv/data rw - ext4 /dev/sdb1 rw\n"
      "31 27 8:17 / /mnt/again rw - ext4 /dev/sdb1 rw\n"
      "32 27 8:33 / /media/usb rw - vfat /dev/sdc1 rw\n"
      "33 27 7:0 / /snap/core rw - squashfs /dev/loop0 ro\n"
      "34 27 0:50 / /net rw - nfs4 server:/x rw\n"
      "35 27 0:23 / /dev/shm rw - tmpfs tmpfs rw\n"
      "36 27 8:2 / /home rw shared:1 - ext4 /dev/sda2 rw\n"
      "37 27 8:2 /hosts /etc/hosts rw - ext4 /dev/sda2 rw\n"
      "38 27 8:3 / /data\\040disk rw - xfs /dev/sda3 rw\n"
      "garbage line\n";
  const auto mounts = orv::platform::parse_mountinfo(mountinfo);
  ASSERT_EQ(mounts.size(), 11u);
  // Stands in for the machine's answer about each device: 8:33 plays a removable disk, and the
  // loop, network and memory devices don't count as fixed.
  const auto fixed = [](std::string_view dev) { return dev.starts_with("8:") && dev != "8:33"; };
  const auto drives = orv::platform::drive_candidates(mounts, "254:0", fixed);
  // Device 8:17 is mounted twice but listed once, as /mnt/again. Device 8:2 gives /home, while its
  // second mount shows only the subfolder /hosts and is left out. The paths come out sorted, not
  // in input order.
  const std::vector<fs::path> expected = {"/data disk", "/home", "/mnt/again"};
  EXPECT_EQ(drives, expected);
}

TEST(Platform, DriveListFromEnvironmentReplacesTheMachinesDrives) {
  FakeHost host;
  host.vars["ORV_DRIVE_LIST"] = "/a::/b";
  // The qualified name bypasses FakeHost's override and runs the base class's own code, which
  // still reads the fake environment. The empty entry between the two colons is dropped.
  EXPECT_EQ(host.orv::platform::Host::fixed_drives(), (std::vector<fs::path>{"/a", "/b"}));
  host.vars["ORV_DRIVE_LIST"] = "";
  EXPECT_TRUE(host.orv::platform::Host::fixed_drives().empty());
}

TEST(Platform, OpenFolderRunsXdgOpenWithTheFolder) {
  TempDir tmp;
  const fs::path bin = tmp / "bin";
  const fs::path seen = tmp / "seen.txt";
  write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen.string() + ".part' && mv '" + seen.string() +
                                   ".part' '" + seen.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  // The space in the folder's name checks that it arrives as a single argument. PATH is restored
  // right after the call, before an assertion can leave the test.
  const auto opened = orv::platform::system_host().open_folder(tmp / "a folder");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(opened) << opened.error();
  // The script may still be running when open_folder returns, so this polls for up to 500 * 10 ms,
  // or five seconds.
  for (int i = 0; i < 500 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(read_text(seen), (tmp / "a folder").string());

  ::setenv("PATH", (tmp / "empty").c_str(), 1);
  // With no xdg-open on the PATH, the failed start must reach the caller as an error.
  const auto missing = orv::platform::system_host().open_folder(tmp.path());
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(Platform, HostNameAndRoamingFolder) {
  EXPECT_FALSE(orv::platform::system_host().host_name().empty());
  FakeHost host;
  host.vars["HOME"] = "/home/u";
  EXPECT_EQ(host.roaming_app_data_dir(), fs::path("/home/u/.config"));
  host.vars["XDG_CONFIG_HOME"] = "relative";  // ignored: must be absolute
  EXPECT_EQ(host.roaming_app_data_dir(), fs::path("/home/u/.config"));
  host.vars["XDG_CONFIG_HOME"] = "/cfg";
  EXPECT_EQ(host.roaming_app_data_dir(), fs::path("/cfg"));
  // The application folder is derived from the roaming folder, so it follows the same variable.
  EXPECT_EQ(orv::data_root::app_data_dir(host), fs::path("/cfg/com.orvanta.desktop"));
}

TEST(Platform, DocumentsFolderFromUserDirs) {
  TempDir tmp;
  FakeHost host;
  host.vars["HOME"] = (tmp / "home").string();
  host.vars["XDG_CONFIG_HOME"] = (tmp / "cfg").string();
  // Calls the base class's code directly, since FakeHost's override would only return its own
  // field.
  const auto real_documents = [&] { return host.orv::platform::Host::documents_dir(); };
  EXPECT_EQ(real_documents(), std::nullopt) << "no user-dirs.dirs";
  // The comment line must be skipped and $HOME replaced with the host's variable, not the real
  // user's home.
  write_text(tmp / "cfg" / "user-dirs.dirs", "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(real_documents(), tmp / "home" / "Dokumente");
  write_text(tmp / "cfg" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n");
  EXPECT_EQ(real_documents(), std::nullopt) << "the home folder itself means none";
  // An absolute path without $HOME is taken as it stands.
  write_text(tmp / "cfg" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n");
  EXPECT_EQ(real_documents(), fs::path("/srv/docs"));
}

}  // namespace
