// Skill packages: made by Info-ZIP `zip`, by python's zipfile and by the small writer for the
// names real tools refuse; a refused or corrupt package never touches the installed skill.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "../common/rename_faults.hpp"
#include "../common/temp_dir.hpp"
#include "workspace/skill_install.hpp"
#include "zip_writer.hpp"

namespace fs = std::filesystem;
using orv::testing::read_text;
using orv::testing::stored_zip;
using orv::testing::TempDir;
using orv::testing::tree;
using orv::testing::write_text;
using orv::testing::ZipItem;
using orv::workspace::install_skill_zip;

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

class SkillInstall : public ::testing::Test {
 protected:
  // Members are built in the order they are declared: work needs dir's path, and skills needs
  // work.
  TempDir dir;
  // The path is made canonical before "work" is added, because the tests compare returned paths
  // and error texts with paths built from it, and a symbolic link in the temporary path would make
  // equal places look different.
  fs::path work = fs::canonical(dir.path()) / "work";
  fs::path skills = work / ".opencode" / "skills";
  void SetUp() override { fs::create_directories(work); }
  // Installs a package given as a string. With the default slug "team/writer" the tests expect the
  // skill in skills/writer, so just the last part of the slug names the folder.
  orv::Result<fs::path> install(const std::string& package, std::optional<std::string> sha = std::nullopt,
                                std::string slug = "team/writer") {
    const auto b = bytes_of(package);
    return install_skill_zip(work.string(), slug, b, sha);
  }
  // Runs a packer in the source folder; OUT in the command is the archive's path.
  std::string tool_zip(std::string command) {
    const auto out = (dir / "tool.zip").string();
    // Info-ZIP adds to an archive that already exists, so one left by an earlier call would mix
    // its entries into this package.
    fs::remove(out);
    // The command must contain OUT, since replace throws when find gives npos, and just the first
    // OUT is replaced. The single quotes serve the shell in the zip command and, inside python3 -c
    // "...", make the path a Python string.
    command.replace(command.find("OUT"), 3, "'" + out + "'");
    EXPECT_EQ(std::system(("cd '" + (dir / "src").string() + "' && " + command).c_str()), 0);
    return read_text(out);
  }
};

TEST_F(SkillInstall, TopFolderIsStrippedOnceAndOnlyOnce) {
  struct Case {
    std::vector<ZipItem> items;
    std::set<std::string> files;  // empty: refused for lack of SKILL.md
  };
  // One leading folder is dropped: myskill/scripts/run.py becomes scripts/run.py, while
  // pkg/inner/SKILL.md becomes inner/SKILL.md, which is still not at the top and so is refused.
  const std::vector<Case> cases = {
      {{{"myskill/", ""}, {"myskill/SKILL.md", "# w"}, {"myskill/scripts/run.py", "print()"}},
       {"SKILL.md", "scripts/", "scripts/run.py"}},
      {{{"SKILL.md", "# w"}, {"scripts/run.py", "print()"}}, {"SKILL.md", "scripts/", "scripts/run.py"}},
      {{{"SKILL.md", "# w"}}, {"SKILL.md"}},
      {{{"pkg/inner/", ""}, {"pkg/inner/SKILL.md", "# w"}}, {}},
      {{}, {}},
  };
  // The cases share one skills folder, so each success also replaces the last one: the second case
  // leaves scripts/run.py there, and the third passes only if it is gone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items.empty() ? "empty" : c.items[0].name);
    auto r = install(stored_zip(c.items));
    if (c.files.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "ZIP 内未找到 SKILL.md，不是合法技能包");
      EXPECT_FALSE(fs::exists(skills / ".writer.staging"));
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, skills / "writer");
    // The whole skills folder is compared, not just writer, so a stray entry beside the skill
    // fails too. Folders appear in the set with a trailing slash.
    EXPECT_EQ(tree(skills), [&] {
      std::set<std::string> want{"writer/"};
      for (const auto& f : c.files) want.insert("writer/" + f);
      return want;
    }());
  }
}

TEST_F(SkillInstall, PackagesFromRealToolsReplaceTheOldSkillWhole) {
  write_text(dir / "src" / "helper" / "SKILL.md", "# helper\n");
  write_text(dir / "src" / "helper" / "scripts" / "run.sh", "echo hi\n");
  // zip's -y option stores the link itself instead of following it, so the package carries the
  // target's path as the entry's data.
  fs::create_symlink("/etc/passwd", dir / "src" / "helper" / "link");
  write_text(skills / "writer" / "old-only.txt", "old");
  // Info-ZIP with the link stored as a link: it arrives as a plain file holding its text.
  auto r = install(tool_zip("zip -qry OUT helper"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tree(skills / "writer"), (std::set<std::string>{"SKILL.md", "link", "scripts/", "scripts/run.sh"}));
  // symlink_status does not follow links. Plain status would report a regular file even if a real
  // link had been created.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(skills / "writer" / "link")));
  EXPECT_EQ(read_text(skills / "writer" / "link"), "/etc/passwd");
  // Python's zipfile, UTF-8 names, deflated, no folder entries.
  const auto script = "import zipfile; z = zipfile.ZipFile(OUT, 'w', zipfile.ZIP_DEFLATED); "
                      "z.writestr('SKILL.md', '# 技能\\n'); z.writestr('参考/说明.md', 'x' * 100000); z.close()";
  // The doubled backslash in the C++ text reaches Python as \n, which the shell leaves alone
  // inside double quotes, so SKILL.md ends in a real newline.
  r = install(tool_zip(std::string("python3 -c \"") + script + "\""));
  ASSERT_TRUE(r) << r.error();
  // The archive has no entry for 参考/ itself, so the installer has to create parent folders from
  // the file names.
  EXPECT_EQ(tree(skills / "writer"), (std::set<std::string>{"SKILL.md", "参考/", "参考/说明.md"}));
  EXPECT_EQ(read_text(skills / "writer" / "SKILL.md"), "# 技能\n");
  EXPECT_EQ(tree(skills), (std::set<std::string>{"writer/", "writer/SKILL.md", "writer/参考/", "writer/参考/说明.md"}));
}

TEST_F(SkillInstall, RefusedAndCorruptPackagesLeaveTheInstalledSkill) {
  write_text(skills / "writer" / "SKILL.md", "installed");
  const auto before = tree(skills);
  struct Case {
    std::string package;
    std::string error;
    // Whether .writer.staging is expected to remain after a refusal. It is not looked at for a
    // package that installs.
    bool staging_left;
  };
  // A name is refused for ".." anywhere in it, not just as a whole path part: a..b.txt fails like
  // ../x. The name with a NUL is built with an explicit length of 3, since a plain literal would
  // end at the NUL.
  const std::vector<Case> cases = {
      {stored_zip({{"SKILL.md", "x"}, {"../x", "bad"}}), "ZIP 含非法路径条目：../x", false},
      {stored_zip({{"SKILL.md", "x"}, {"a/../b", "bad"}}), "ZIP 含非法路径条目：a/../b", false},
      {stored_zip({{"SKILL.md", "x"}, {"a..b.txt", "bad"}}), "ZIP 含非法路径条目：a..b.txt", false},
      {stored_zip({{"SKILL.md", "x"}, {"dir\\file", "bad"}}), "ZIP 含非法路径条目：dir\\file", false},
      {stored_zip({{"SKILL.md", "x"}, {"C:x", "bad"}}), "ZIP 含非法路径条目：C:x", false},
      {stored_zip({{"SKILL.md", "x"}, {std::string("a\0b", 3), "bad"}}), "ZIP 含非法路径条目：" + std::string("a\0b", 3), false},
      {stored_zip({{"pkg/SKILL.md", "x"}, {"pkg//abs", "bad"}}), "", true},
      {"corrupt", "ZIP 解析失败：invalid Zip archive: Could not find EOCD", true},
      {stored_zip({{"README.md", "x"}}), "ZIP 内未找到 SKILL.md，不是合法技能包", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = install(c.package);
    if (c.error.empty()) {
      // "pkg//abs" loses its leading slashes after the prefix: an ordinary file.
      ASSERT_TRUE(r) << r.error();
      // The install put "x" into SKILL.md and added abs. Both are undone so that the later cases
      // start from the state held in before.
      write_text(skills / "writer" / "SKILL.md", "installed");
      fs::remove(skills / "writer" / "abs");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(fs::exists(skills / ".writer.staging"), c.staging_left);
    EXPECT_EQ(read_text(skills / "writer" / "SKILL.md"), "installed");
    // A staging folder left here would break the comparison with before and would also answer the
    // next case's check for it.
    fs::remove_all(skills / ".writer.staging");
    EXPECT_EQ(tree(skills), before);
  }
  // A bad CRC fails while writing and leaves the staging folder for the next install to clear.
  auto bad = stored_zip({{"SKILL.md", "hello"}});
  // The local header takes 30 bytes and the name SKILL.md 8, so index 38 is the first data byte.
  // "hello" becomes "Jello" while the stored CRC still belongs to "hello".
  bad[30 + 8] = 'J';
  auto r = install(bad);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("写文件失败 ")) << r.error();
  EXPECT_TRUE(fs::exists(skills / ".writer.staging"));
  EXPECT_EQ(read_text(skills / "writer" / "SKILL.md"), "installed");
  ASSERT_TRUE(install(stored_zip({{"SKILL.md", "new"}})));
  EXPECT_FALSE(fs::exists(skills / ".writer.staging"));
  EXPECT_EQ(read_text(skills / "writer" / "SKILL.md"), "new");
}

TEST_F(SkillInstall, AFailedMoveIntoPlaceLeavesTheInstalledSkillWhole) {
  write_text(skills / "writer" / "SKILL.md", "installed");
  write_text(skills / "writer" / "scripts" / "run.sh", "echo old");
  const auto before = tree(skills);
  const auto package = stored_zip({{"SKILL.md", "new"}, {"extra.txt", "new"}});
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  // The failing renames are set up in a child process, so the parent's own renames keep working
  // for the last install of this test.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(answer[0]);
    orv::testing::make_renames_fail(EBUSY);
    const auto r = install(package);
    // The child reports its outcome as text through the pipe, and the parent makes the assertions.
    const std::string text = r ? "installed" : r.error();
    (void)!::write(answer[1], text.data(), text.size());
    // _exit ends the child at once, without unwinding into the rest of the test, so the checks and
    // the fixture's clean-up run just in the parent.
    _exit(0);
  }
  ::close(answer[1]);
  std::string text;
  char buf[512];
  // read returns 0 once no process holds the write end, which is why the parent closes its own
  // copy first. Reading comes before waitpid so that the child cannot block on a full pipe.
  for (ssize_t n; (n = ::read(answer[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(answer[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "移动技能目录失败（" + (skills / ".writer.staging").string() + " → " + (skills / "writer").string() + "）：" +
                      std::error_code(EBUSY, std::generic_category()).message());
  // The old skill is all there; the new files wait in the staging folder for the next install.
  EXPECT_EQ(read_text(skills / "writer" / "SKILL.md"), "installed");
  EXPECT_EQ(read_text(skills / "writer" / "scripts" / "run.sh"), "echo old");
  EXPECT_EQ(read_text(skills / ".writer.staging" / "SKILL.md"), "new");
  fs::remove_all(skills / ".writer.staging");
  EXPECT_EQ(tree(skills), before);
  // Once moves work again the same package replaces it whole, and no old content stays behind.
  ASSERT_TRUE(install(package));
  EXPECT_EQ(tree(skills), (std::set<std::string>{"writer/", "writer/SKILL.md", "writer/extra.txt"}));
}

TEST_F(SkillInstall, DigestAndArgumentChecks) {
  const auto package = stored_zip({{"SKILL.md", "x"}});
  const auto sha = orv::workspace::sha256_hex(bytes_of(package));
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The expected digest may have upper-case letters and white space around it. The message checked
  // next shows it in lower case: ABC is reported as abc.
  EXPECT_TRUE(install(package, "  " + upper + "\n"));
  auto r = install(package, std::string("ABC"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ZIP 完整性校验失败（期望 abc，实际 " + sha + "）");
  r = install(package, std::string(""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ZIP 完整性校验失败（期望 ，实际 " + sha + "）");
  r = install(package, std::nullopt, "a..b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "slug 含非法引用（..）：a..b");
  const auto b = bytes_of(package);
  // This calls the installer directly because the fixture's install passes the work folder, which
  // SetUp has created.
  r = install_skill_zip((dir / "missing").string(), "x", b, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("工作目录无效或不存在：")) << r.error();
}

}  // namespace
