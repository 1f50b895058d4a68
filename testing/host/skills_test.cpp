// Slug and work-directory checks that the skill commands rely on.
#include "agent/config_dir.hpp"
#include "workspace/skills.hpp"
#include "workspace/work_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace orv {
namespace {

namespace fs = std::filesystem;

// Pins the exact results and error texts of the slug check, the work-directory checks and the
// choice of the agent's configuration folder, by plain calls without shared state. check_work_dir
// accepts a folder that does not exist, whereas validate_work_dir needs it to be there and also
// refuses certain system folders. The folder choice takes its two sources as functions, so no real
// paths are involved.
TEST(Skills, ValidateSlug) {
  const std::vector<std::pair<std::string, Result<std::string>>> cases = {
      {"  team/writer \t", std::string("writer")},
      {"writer", std::string("writer")},
      {"a.b_c-d", std::string("a.b_c-d")},
      {"\u3000x\u00a0", std::string("x")},
      {"", fail("技能 slug 不能为空")},
      {"   ", fail("技能 slug 不能为空")},
      {"a..b", fail("slug 含非法引用（..）：a..b")},
      {"C:\\x", fail("slug 含非法反斜杠：C:\\x")},
      {"/x", fail("slug 不能以 / 开头：/x")},
      {"技能", fail("slug 含非法字符（仅允许字母数字 - _ . /）：技能")},
      {"a b", fail("slug 含非法字符（仅允许字母数字 - _ . /）：a b")},
      {".", fail("slug 未指明技能目录：.")},
      {"notes/", fail("slug 未指明技能目录：notes/")},
      {"x/.", fail("slug 未指明技能目录：x/.")},
  };
  for (const auto& [slug, expected] : cases) {
    const auto got = workspace::validate_slug(slug);
    // Stops the table at a wrong outcome, because the lines below read the value or the error
    // according to which one is there.
    ASSERT_EQ(got.has_value(), expected.has_value()) << slug;
    if (got) EXPECT_EQ(*got, *expected) << slug;
    else EXPECT_EQ(got.error(), expected.error()) << slug;
  }
}

TEST(Skills, WorkDirChecks) {
  EXPECT_EQ(workspace::check_work_dir(" ").error(), "work_dir 不能为空");
  EXPECT_EQ(workspace::check_work_dir("/a/../b").error(), "work_dir 含非法的父目录引用（..）");
  EXPECT_EQ(workspace::check_work_dir("C:\\a\\..").error(), "work_dir 含非法的父目录引用（..）");
  // Two dots inside a name are no parent reference: b..c is a single path component.
  EXPECT_TRUE(workspace::check_work_dir("/a/b..c/does-not-exist").has_value());
  EXPECT_EQ(*workspace::skills_dir("rel/wd", workspace::WorkDirCheck::light), fs::path("rel/wd/.opencode/skills"));
  // A trailing slash makes no difference, but only the folder itself is refused: /etc/ssl passes
  // below.
  for (const char* sys : {"/", "/etc", "/usr", "/proc", "/etc/"}) {
    EXPECT_EQ(workspace::validate_work_dir(sys).error(), "不允许对系统关键目录执行快照操作") << sys;
  }
  EXPECT_TRUE(workspace::validate_work_dir("/etc/ssl").has_value());
  EXPECT_TRUE(workspace::validate_work_dir("/no/such/dir").error().starts_with("工作目录无效或不存在："));
}

TEST(AgentConfigDir, DataRootThenAppDataDir) {
  auto none = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(*agent::agent_config_dir([] { return std::optional<fs::path>("/r"); }, none), fs::path("/r/opencode-config"));
  EXPECT_EQ(*agent::agent_config_dir(none, [] { return std::optional<fs::path>("/a"); }), fs::path("/a/opencode-config"));
  EXPECT_EQ(agent::agent_config_dir(none, none).error(), "无法定位配置目录");
}

}  // namespace
}  // namespace orv
