// The short-video engine's package install and the shared entry writing, on packages made by
// Info-ZIP `zip` and by a small writer for the names real tools refuse.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include "../common/temp_dir.hpp"
#include "engines/reelkit_install.hpp"
#include "zip_writer.hpp"

namespace fs = std::filesystem;
using orv::engines::install_reelkit_package;
using orv::testing::read_text;
using orv::testing::stored_zip;
using orv::testing::TempDir;
using orv::testing::tree;
using orv::testing::write_text;
using orv::testing::ZipItem;

namespace {

// Installs packages into a temporary engine folder and checks what ends up there, both on success
// and after each kind of failure. Entries are first unpacked into .staging inside the engine
// folder and checked, and only then do their top-level items replace the installed ones. An
// installed engine therefore survives a refused package. Whether .staging remains depends on the
// failure: a refused name or an incomplete package removes it, an unreadable package or entry
// leaves it.
class ReelkitInstall : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path engine = dir / "app" / "reelkit-bin";
  fs::path package = dir / "pkg.zip";
  void write_package(const std::vector<ZipItem>& items) { write_text(package, stored_zip(items)); }
};

TEST_F(ReelkitInstall, InfoZipPackageInstallsWithExecutableRuntimeAndLinkAsText) {
  const auto src = dir / "src";
  write_text(src / "python" / "python", "#!/bin/sh\necho runtime\n");
  ::chmod((src / "python" / "python").c_str(), 0755);
  write_text(src / "main.py", "print('engine')\n");
  write_text(src / "lib" / "deep" / "mod.py", "x = 1\n");
  // The target is an absolute path outside the engine folder. Recreated as a link, it would let
  // the installed tree reach out of that folder.
  fs::create_symlink("/etc/passwd", src / "lib" / "escape");
  // The -y option stores links as links rather than the files they point to. Running from inside
  // the source folder puts python and main.py at the top of the archive.
  const auto cmd = "cd '" + src.string() + "' && zip -qry '" + package.string() + "' python main.py lib";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  ASSERT_TRUE(install_reelkit_package(package, engine)) << "install failed";
  EXPECT_EQ(read_text(engine / "main.py"), "print('engine')\n");
  EXPECT_EQ(read_text(engine / "lib" / "deep" / "mod.py"), "x = 1\n");
  EXPECT_NE((fs::status(engine / "python" / "python").permissions() & fs::perms::owner_exec), fs::perms::none);
  // The link entry became a plain file holding the link's text.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(engine / "lib" / "escape")));
  EXPECT_EQ(read_text(engine / "lib" / "escape"), "/etc/passwd");
  // A link's mode is 0777; its text is not a program.
  const auto any_exec = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  EXPECT_EQ((fs::status(engine / "lib" / "escape").permissions() & any_exec), fs::perms::none);
  // The execute bit follows the entry's own mode and is not given to everything.
  EXPECT_EQ((fs::status(engine / "main.py").permissions() & fs::perms::owner_exec), fs::perms::none);
  EXPECT_FALSE(fs::exists(engine / ".staging"));
}

TEST_F(ReelkitInstall, ReinstallReplacesTopLevelItemsWholeAndKeepsTheRest) {
  write_text(engine / "python" / "old_only.txt", "old");
  write_text(engine / "version.txt", "1.0");
  write_text(engine / "storage" / "bgm" / "u1-a.mp3", "music");
  // Must be cleared before unpacking, or the old file would be installed along with the new ones.
  write_text(engine / ".staging" / "stale.txt", "left by an interrupted install");
  // Besides the plain entries, the list tries names that are accepted after cleaning: a leading
  // slash is dropped, backslashes separate folders, and names with nothing left are skipped. When
  // a name occurs twice the later entry wins.
  write_package({{"python/python", "rt", 0100755}, {"main.py", "new"}, {"/abs/dir/x.txt", "abs"},
                 {"dir\\sub\\x.txt", "back"}, {"", ""}, {"/", ""}, {".", ""}, {"main.py", "later wins"}});
  ASSERT_TRUE(install_reelkit_package(package, engine));
  // The python folder is swapped as a whole and not merged, so files known only to the old version
  // disappear. Items the package does not carry, such as version.txt and storage, stay as they
  // are.
  EXPECT_FALSE(fs::exists(engine / "python" / "old_only.txt"));
  EXPECT_EQ(read_text(engine / "version.txt"), "1.0");
  EXPECT_EQ(read_text(engine / "storage" / "bgm" / "u1-a.mp3"), "music");
  EXPECT_EQ(read_text(engine / "abs" / "dir" / "x.txt"), "abs");
  EXPECT_EQ(read_text(engine / "dir" / "sub" / "x.txt"), "back");
  EXPECT_EQ(read_text(engine / "main.py"), "later wins");
  EXPECT_FALSE(fs::exists(engine / ".staging"));
}

// The music the user imported stays whatever the package carries: a package with its own
// storage folder replaces that folder, but not the imported files in storage/bgm (not even a
// same-named file of the package's).
TEST_F(ReelkitInstall, ImportedMusicSurvivesAPackageWithItsOwnStorage) {
  const auto bgm = engine / "storage" / "bgm";
  // Four old files, of which the two named with u, digits and a dash count as imported. The other
  // two belong to the old package and must go with it.
  write_text(bgm / "u1700000000-mysong.mp3", "mine");
  write_text(bgm / "u1700000001-夜曲.flac", "mine too");
  write_text(bgm / "old-default.mp3", "the old package's");
  write_text(engine / "storage" / "cache.db", "the old package's");
  write_package({{"python/python", "rt", 0100755},
                 {"main.py", "m"},
                 {"storage/bgm/default.mp3", "new default"},
                 {"storage/bgm/u1700000001-夜曲.flac", "the package's"}});
  ASSERT_TRUE(install_reelkit_package(package, engine));
  // Compares the full listing, so a leftover such as cache.db or old-default.mp3 would show up as
  // an extra name.
  EXPECT_EQ(tree(engine / "storage"), (std::set<std::string>{"bgm/", "bgm/default.mp3", "bgm/u1700000000-mysong.mp3",
                                                               "bgm/u1700000001-夜曲.flac"}));
  EXPECT_EQ(read_text(bgm / "u1700000000-mysong.mp3"), "mine");
  EXPECT_EQ(read_text(bgm / "u1700000001-夜曲.flac"), "mine too");
  EXPECT_EQ(read_text(bgm / "default.mp3"), "new default");
  EXPECT_FALSE(fs::exists(engine / ".staging"));

  // A package whose storage is a file has no room for the music: refused, the engine unchanged.
  const auto before = tree(engine);
  write_package({{"python/python", "rt", 0100755}, {"main.py", "other"}, {"storage", "a file"}});
  auto r = install_reelkit_package(package, engine);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("保留已导入的背景音乐失败：")) << r.error();
  // Staging is cleared by hand, since this test does not settle whether the failure leaves it; the
  // comparison is about the installed files.
  fs::remove_all(engine / ".staging");
  EXPECT_EQ(tree(engine), before);
  // The listing holds names only, so a replaced main.py would go unnoticed without a look at its
  // content.
  EXPECT_EQ(read_text(engine / "main.py"), "m");
  EXPECT_EQ(read_text(bgm / "u1700000000-mysong.mp3"), "mine");
}

TEST_F(ReelkitInstall, RefusedNamesRemoveStagingAndLeaveTheEngineAlone) {
  struct Case {
    std::string name;
    std::string text;
  };
  // The rule is broader than path steps: two dots in a row are refused even inside a file name, as
  // in notes..txt, and so are a colon anywhere and an embedded NUL. The message repeats the name
  // as it stands in the package, backslashes and NUL included.
  const std::vector<Case> cases = {
      {"../x", "引擎包含非法路径条目：../x"},
      {"a/../b", "引擎包含非法路径条目：a/../b"},
      {"notes..txt", "引擎包含非法路径条目：notes..txt"},
      {"a..b\\c", "引擎包含非法路径条目：a..b\\c"},
      {"C:/x", "引擎包含非法路径条目：C:/x"},
      {"file:stream", "引擎包含非法路径条目：file:stream"},
      {std::string("a\0b.txt", 7), "引擎包含非法路径条目：" + std::string("a\0b.txt", 7)},
  };
  write_text(engine / "main.py", "installed");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad name sits between good ones, so the refusal has to hold for the whole package and
    // not just skip one entry.
    write_package({{"main.py", "new"}, {c.name, "bad"}, {"python/python", "rt"}});
    auto r = install_reelkit_package(package, engine);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_FALSE(fs::exists(engine / ".staging"));
    EXPECT_EQ(read_text(engine / "main.py"), "installed");
    // Lists the whole temporary directory, so a file written outside the engine folder by a name
    // like ../x would be seen.
    EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"app/", "app/reelkit-bin/", "app/reelkit-bin/main.py", "pkg.zip"}));
  }
}

TEST_F(ReelkitInstall, PackageCheckNeedsBothItemsAtTheTop) {
  // The third package has both items, but under a bundle folder; they are not searched for at
  // deeper levels.
  for (const auto& items : std::vector<std::vector<ZipItem>>{
           {{"main.py", "m"}}, {{"python/python", "rt"}}, {{"bundle/main.py", "m"}, {"bundle/python/python", "rt"}}}) {
    write_package(items);
    auto r = install_reelkit_package(package, engine);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "引擎包内未找到 python/python.exe 或 main.py，不是合法素材短片引擎包");
    EXPECT_FALSE(fs::exists(engine / ".staging"));
    EXPECT_TRUE(fs::exists(engine));  // created by the install
    EXPECT_TRUE(fs::is_empty(engine));
  }
}

TEST_F(ReelkitInstall, UnreadablePackagesAndEntriesKeepStaging) {
  auto r = install_reelkit_package(dir / "missing.zip", engine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "打开引擎包失败：No such file or directory");
  // The staging folder is made before the package is opened, so it exists even when there is no
  // package.
  EXPECT_TRUE(fs::is_directory(engine / ".staging"));

  write_text(package, "not a zip at all");
  r = install_reelkit_package(package, engine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "引擎包解析失败：invalid Zip archive: Could not find EOCD");

  // An encrypted entry (Info-ZIP -P) fails at its own number; what came before stays in staging.
  const auto src = dir / "src";
  write_text(src / "a.txt", "a");
  write_text(src / "b.txt", "b");
  // zip adds to an archive that already exists, and the text file written above is not one.
  fs::remove(package);
  // Two runs build one archive: a.txt goes in plain, then b.txt with a password. Entries are
  // counted from 0, so the encrypted one is number 1 in the message.
  ASSERT_EQ(std::system(("cd '" + src.string() + "' && zip -q '" + package.string() + "' a.txt && zip -q -P pw '" +
                         package.string() + "' b.txt")
                            .c_str()),
            0);
  r = install_reelkit_package(package, engine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "读引擎包条目 1 失败：unsupported Zip archive: Password required to decrypt file");
  EXPECT_EQ(read_text(engine / ".staging" / "a.txt"), "a");

  // A content that fails its CRC is a write failure naming the file.
  auto bytes = stored_zip({{"main.py", "print(1)"}});
  // The name main.py has 7 characters, so offset 37 is the p of print. The length stays the same
  // while the recorded CRC still belongs to the old text.
  bytes[30 + 7] = 'P';  // the first data byte, after the 30-byte header and the name
  write_text(package, bytes);
  r = install_reelkit_package(package, engine);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("写文件失败 " + (engine / ".staging" / "main.py").string() + "：invalid Zip archive"))
      << r.error();
}

TEST_F(ReelkitInstall, EntryWritingFailuresNameTheirPaths) {
  // A file entry, then a folder entry and a file below a name that is a file.
  write_package({{"x", "file"}, {"x/", ""}});
  auto r = install_reelkit_package(package, engine);
  ASSERT_FALSE(r);
  // The path in the message keeps the entry's trailing slash.
  EXPECT_TRUE(r.error().starts_with("创建子目录失败 " + (engine / ".staging" / "x/").string() + "：")) << r.error();
  // The file x stands where y needs a folder. The message names that parent, not the entry itself.
  write_package({{"x", "file"}, {"x/y", ""}});
  r = install_reelkit_package(package, engine);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("创建父目录失败 " + (engine / ".staging" / "x").string() + "：")) << r.error();
  // The reverse order: the folder exists first, so opening a file of the same name fails with the
  // system's own text.
  write_package({{"x/", ""}, {"x", "file"}});
  r = install_reelkit_package(package, engine);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "创建文件失败 " + (engine / ".staging" / "x").string() + "：Is a directory");
}

}  // namespace
