// Hostile packages through both package installs: compression bombs by ratio and by total size
// in every method the ZIP reader reads, too many entries, a stream longer than it declares, and
// names smuggled in through the Info-ZIP Unicode Path field. Each is refused with its own text;
// nothing of it is left in the target folder (a stream stopped at its declared size leaves the
// staging folder, as every failed write does, holding no more than was declared), and no
// listing of skills shows it.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "../common/temp_dir.hpp"
#include "engines/package_limits.hpp"
#include "engines/reelkit_install.hpp"
#include "engines/zip_entry.hpp"
#include "workspace/skill_install.hpp"
#include "workspace/skills.hpp"

namespace fs = std::filesystem;
using orv::testing::TempDir;
using orv::testing::tree;

namespace {

// A package file mapped read-only: the stored bombs are sparse files far larger than memory
// should hold, and the install reads only their directory.
class MappedFile {
 public:
  explicit MappedFile(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      size_ = static_cast<std::size_t>(st.st_size);
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      data_ = p == MAP_FAILED ? nullptr : static_cast<const std::uint8_t*>(p);
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  std::span<const std::uint8_t> bytes() const { return {data_, data_ != nullptr ? size_ : 0}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

const std::vector<std::string> methods = {"stored", "deflate", "deflate64", "bzip2", "lzma", "xz", "zstd"};

class HostilePackages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    packages_ = new TempDir();
    const auto script = fs::path(ORV_SOURCE_DIR) / "testing/engines/make_hostile_packages.py";
    ASSERT_EQ(std::system(("python3 '" + script.string() + "' '" + packages_->path().string() + "'").c_str()), 0);
  }
  static void TearDownTestSuite() {
    delete packages_;
    packages_ = nullptr;
  }
  static fs::path package(const std::string& name) { return *packages_ / name; }
  static inline TempDir* packages_ = nullptr;
};

struct Refusal {
  std::string archive;
  std::string error;
};

TEST_F(HostilePackages, SkillInstallRefusesEachWithItsLimitAndLeavesNothing) {
  std::vector<Refusal> cases;
  for (const auto& m : methods) {
    cases.push_back({"ratio_" + m + ".zip", "技能包条目 bomb.bin 的压缩比超过上限 200:1（大于 1 MiB 的条目）"});
    cases.push_back({"size_skill_" + m + ".zip", "技能包解压后超过大小上限 256 MiB"});
  }
  cases.push_back({"many_entries.zip", "技能包条目数 20001 超过上限 20000"});
  cases.push_back({"unicode_parent.zip", "ZIP 含非法路径条目：../evil.txt"});
  cases.push_back({"unicode_drive.zip", "ZIP 含非法路径条目：C:/evil.txt"});
  cases.push_back({"unicode_backslash.zip", "ZIP 含非法路径条目：dir\\evil.txt"});
  cases.push_back({"unicode_nul.zip", "ZIP 含非法路径条目：" + std::string("evil\0.txt", 9)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    TempDir dir;
    const auto work = fs::canonical(dir.path());
    const MappedFile bytes(package(c.archive));
    ASSERT_FALSE(bytes.bytes().empty());
    auto r = orv::workspace::install_skill_zip(work.string(), "team/writer", bytes.bytes(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(tree(work), (std::set<std::string>{".opencode/", ".opencode/skills/"}));
  }
}

TEST_F(HostilePackages, EngineInstallRefusesEachWithItsLimitAndLeavesNothing) {
  std::vector<Refusal> cases;
  for (const auto& m : methods) {
    cases.push_back({"ratio_" + m + ".zip", "引擎包条目 bomb.bin 的压缩比超过上限 200:1（大于 1 MiB 的条目）"});
    cases.push_back({"size_engine_" + m + ".zip", "引擎包解压后超过大小上限 4 GiB"});
  }
  cases.push_back({"unicode_parent.zip", "引擎包含非法路径条目：../evil.txt"});
  cases.push_back({"unicode_drive.zip", "引擎包含非法路径条目：C:/evil.txt"});
  cases.push_back({"unicode_nul.zip", "引擎包含非法路径条目：" + std::string("evil\0.txt", 9)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    TempDir dir;
    const auto engine = dir / "reelkit-bin";
    auto r = orv::engines::install_reelkit_package(package(c.archive), engine);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(fs::is_directory(engine));
    EXPECT_TRUE(tree(engine).empty());
  }
}

// The reader stops a stream at its declared size: the write fails there, and the staging folder
// stays for the next install (never listed as a skill) with no more than the declared bytes.
TEST_F(HostilePackages, AStreamLongerThanDeclaredIsCutAtItsDeclaredSize) {
  const std::string reader_error = "invalid Zip archive: entry is larger than its declared size";
  {
    TempDir dir;
    const auto work = fs::canonical(dir.path());
    const auto staging = work / ".opencode" / "skills" / ".writer.staging";
    const MappedFile bytes(package("lying_size.zip"));
    auto r = orv::workspace::install_skill_zip(work.string(), "team/writer", bytes.bytes(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "写文件失败 " + (staging / "lie.bin").string() + "：" + reader_error);
    EXPECT_LE(fs::file_size(staging / "lie.bin"), 1024u);
    EXPECT_FALSE(fs::exists(work / ".opencode" / "skills" / "writer"));
    auto listed = orv::workspace::list_skills(work.string());
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->empty());
  }
  {
    TempDir dir;
    const auto engine = dir / "reelkit-bin";
    auto r = orv::engines::install_reelkit_package(package("lying_size.zip"), engine);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "写文件失败 " + (engine / ".staging" / "lie.bin").string() + "：" + reader_error);
    EXPECT_LE(fs::file_size(engine / ".staging" / "lie.bin"), 1024u);
    EXPECT_EQ(tree(engine), (std::set<std::string>{".staging/", ".staging/SKILL.md", ".staging/lie.bin"}));
  }
}

// The limits hold while writing too, whatever the reader lets through: a stream that goes on
// past the package's limit is stopped at the limit.
class EndlessZeros final : public orv::zip::EntryReader {
 public:
  orv::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    std::fill(out.begin(), out.end(), 0);
    return out.size();
  }
};

TEST(UnpackBudget, AWriteThatPassesThePackageLimitStopsThere) {
  TempDir dir;
  constexpr orv::engines::PackageLimits limits{"测试包", 100'000, 0, orv::engines::mebibyte, 200};
  orv::engines::UnpackBudget budget(limits);
  orv::zip::Entry entry;
  entry.name = "first.bin";
  auto first = budget.watch(std::make_unique<EndlessZeros>());
  auto r = orv::engines::write_zip_entry(entry, *first, dir / "first.bin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "写文件失败 " + (dir / "first.bin").string() + "：测试包解压后超过大小上限 100000 字节");
  EXPECT_TRUE(budget.exceeded());
  EXPECT_EQ(budget.exceeded_text(), "测试包解压后超过大小上限 100000 字节");
  EXPECT_LE(fs::file_size(dir / "first.bin"), 100'000u);
}

}  // namespace
