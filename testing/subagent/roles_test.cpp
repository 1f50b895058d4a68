// The role table, the role prompts (whole texts for one role with and one without a
// document-ability line, and the line of every role), and both readings of a task call's
// arguments: the lenient one of the tool-call records and the strict one of the delegation.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "subagent/roles.hpp"
#include "subagent/run_subagent.hpp"

namespace orv::subagent {
namespace {

// Read in binary so that the comparison is byte for byte. An absent file gives an empty string,
// which fails against any real prompt.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(ORV_SOURCE_DIR) + "/testing/subagent/golden/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The document-ability line each role carries, as the role table gives it.
const std::map<std::string, std::string>& doc_lines() {
  // Keyed by letter because several roles share one line: "finance" and "cpa" both lead to D, for
  // example.
  static const std::map<std::string, std::string> letters = {
      {"A", "文档能力（你的岗位适合交付 EXCEL/WORD）：投放数据用 Excel，优化方案用 Word"},
      {"B", "文档能力（你的岗位适合交付 EXCEL/WORD）：工程量清单/造价预算用 Excel，预算说明用 Word"},
      {"C", "文档能力（你的岗位适合交付 WORD）：文章/文案/脚本用 Word"},
      {"D", "文档能力（你的岗位适合交付 EXCEL/WORD）：财务报表/记账/预算用 Excel（含公式和条件格式），分析报告用 Word。用户说\"导出\"时委派文档制作专员生成成品文件"},
      {"E", "文档能力（你的岗位适合交付 EXCEL/WORD）：排期/数据表用 Excel，方案/话术用 Word"},
      {"F", "文档能力（你的岗位适合交付 EXCEL）：数据看板/报表用 Excel（冻结表头+图表+条件格式）"},
      {"G", "文档能力：你的核心职责就是文档制作（Word/PPT/Excel），把结构化内容转成成品文件"},
      {"H", "文档能力（你的岗位适合交付 PPT/WORD/EXCEL）：课件用 PPT，讲义用 Word，成绩/课表用 Excel"},
      {"I", "文档能力（你的岗位适合交付 WORD/PPT）：研报用 Word，投资建议用 PPT"},
      {"J", "文档能力（你的岗位适合交付 WORD/EXCEL）：JD/手册/offer用 Word，薪酬/考勤用 Excel"},
      {"K", "文档能力（你的岗位适合交付 WORD）：安全审计报告用 Word"},
      {"L", "文档能力（你的岗位适合交付 WORD）：合同/法律意见书/文书用 Word（规范排版）"},
      {"M", "文档能力（你的岗位适合交付 WORD）：方案/计划可用 Word 整理"},
      {"N", "文档能力（你的岗位适合交付 PPT/WORD）：方案/研究用 PPT 汇报，详细报告用 Word"},
      {"O", "文档能力（你的岗位适合交付 WORD/PPT）：营销方案用 Word，提案用 PPT"},
      {"P", "文档能力（你的岗位适合交付 WORD/PPT）：PRD/需求用 Word，方案评审用 PPT"},
      {"Q", "文档能力（你的岗位适合交付 EXCEL/WORD）：排期/数据表用 Excel，方案/报告用 Word"},
      {"R", "文档能力（你的岗位适合交付 WORD/EXCEL/PPT）：周报/纪要用 Word，甘特图用 Excel，汇报用 PPT"},
      {"S", "文档能力（你的岗位适合交付 EXCEL/WORD）：测试用例用 Excel，测试报告用 Word"},
      {"T", "文档能力（你的岗位适合交付 WORD/PPT）：方案/合同用 Word，客户提案用 PPT"},
      {"U", "文档能力（你的岗位适合交付 WORD）：技术文档/设计文档/部署说明用 Word"},
  };
  // Built once, on the first call, by a lambda that runs on the spot. Thus "ecommerce-ops" leads
  // to E and then to the text of E. A slug left out of this map is expected to have no line at
  // all.
  static const std::map<std::string, std::string> by_slug = [] {
    const std::map<std::string, std::string> letter_of = {
        {"ad-ops", "A"},        {"construction-cost", "B"},  {"content-creation", "C"},      {"cpa", "D"},
        {"cross-border-ecom", "E"}, {"customer-service", "E"}, {"data-analytics", "F"},       {"doc-maker", "G"},
        {"ecommerce-ops", "E"}, {"education", "H"},          {"finance", "D"},               {"finance-investment", "I"},
        {"hr", "J"},            {"info-security", "K"},      {"ip-agent", "L"},              {"legal", "L"},
        {"life-advisor", "M"},  {"live-streaming", "E"},     {"local-business", "E"},        {"management-consulting", "N"},
        {"market-research", "N"}, {"marketing-strategy", "O"}, {"product-manager", "P"},     {"production", "Q"},
        {"project-management", "R"}, {"qa-testing", "S"},    {"quality-control", "Q"},       {"sales", "T"},
        {"social-media", "E"},  {"software-dev", "U"},       {"supply-chain", "Q"}};
    std::map<std::string, std::string> out;
    // at throws on a letter without a text, so a typing error in the map stops the test instead of
    // passing as an empty line.
    for (const auto& [slug, letter] : letter_of) out[slug] = letters.at(letter);
    return out;
  }();
  return by_slug;
}

// Slugs are the keys and must be unique. Titles need not be: "design" and "ui-designer" share one,
// so 40 slugs give 39 titles, and a title cannot be turned back into a slug.
TEST(Roles, TableHasFortyUniqueSlugsAndOneSharedTitle) {
  const auto table = role_table();
  ASSERT_EQ(table.size(), 40u);
  std::set<std::string_view> slugs, titles;
  for (const auto& r : table) {
    // insert reports false for a slug that is already in the set, so a duplicate is named in the
    // failure message.
    EXPECT_TRUE(slugs.insert(r.slug).second) << r.slug;
    titles.insert(r.title);
    EXPECT_EQ(role_title(r.slug), std::string(r.title));
  }
  EXPECT_EQ(titles.size(), 39u);
  EXPECT_EQ(role_title("design"), "UI设计");
  EXPECT_EQ(role_title("ui-designer"), "UI设计");
  EXPECT_EQ(role_title("doc-maker"), "文档制作专员");
  EXPECT_EQ(role_title("video-production"), "视频制作");
  // The lookup is exact: another case, a space on either side, an empty text or a mere beginning
  // of a slug all miss, and a miss gives no title instead of a default.
  for (std::string_view miss : {"Finance", "finance ", " finance", "", "fin"}) EXPECT_EQ(role_title(miss), std::nullopt) << miss;
}

// Compares whole texts, so any change to the shared wording of the prompts needs these golden
// files changed with it.
TEST(Roles, WholePromptsWithAndWithoutADocumentLine) {
  EXPECT_EQ(build_role_prompt("cpa", "注册会计"), golden("cpa.txt"));
  EXPECT_EQ(build_role_prompt("verifier", "结论审核"), golden("verifier.txt"));
  EXPECT_EQ(build_role_prompt("Tax-Planner", std::string(kUnknownRoleTitle)), golden("unknown-slug.txt"));
}

TEST(Roles, EveryRoleCarriesItsOwnDocumentLineOrNone) {
  // The fixed texts on both sides of the optional line. Searching for them joined together checks
  // the line's place as well as its wording.
  const std::string before = "- 读文件：read 工具直接读 PDF/Word/Excel\n";
  const std::string after = "\n产出质量与核验协议";
  for (const auto& r : role_table()) {
    const std::string prompt = build_role_prompt(r.slug, r.title);
    auto it = doc_lines().find(std::string(r.slug));
    // The line brings a newline on each side, so one blank line stands before it and one after.
    // Without it, before ends in a newline and after begins with one, which leaves a single blank
    // line.
    const std::string middle = it == doc_lines().end() ? "" : "\n" + it->second + "\n";
    EXPECT_NE(prompt.find(before + middle + after), std::string::npos) << r.slug;
    // Three newlines in a row would be the gap left by a line that was dropped without its
    // surrounding newlines.
    EXPECT_EQ(prompt.find("\n\n\n"), std::string::npos) << r.slug;
  }
  // The line goes by the slug, never by the title a caller passes.
  EXPECT_NE(build_role_prompt("legal", "别的名字").find(doc_lines().at("legal")), std::string::npos);
  // Here the title is the one of "legal" but the slug is unknown, so the title alone must not
  // bring in the line.
  EXPECT_EQ(build_role_prompt("someone", "法务").find("文档能力"), std::string::npos);
}

// This reading never fails: whatever it cannot use becomes an empty slug, which looks the same as
// one given empty. It takes objects only, so the two-element array that the strict reading accepts
// gives nothing here, and text after the closing brace spoils the whole input.
TEST(TaskArgs, LenientReadingGivesTheSlugOrNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"description":"审合同","subagent_type":"legal","extra":[1,2]})", "legal"},
      {R"(  {"subagent_type":"finance"}  )", "finance"},
      {R"({"subagent_type":""})", ""},
      {R"({"subagent_type":7})", ""},
      {R"({"description":"x"})", ""},
      {R"(["审合同","legal"])", ""},
      {R"("legal")", ""},
      {"not json", ""},
      {R"({"subagent_type":"legal"} trailing)", ""},
      {"", ""},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(parse_task_args(args), want) << args;
}

TEST(TaskArgs, StrictReadingTakesAnObjectOrTwoTexts) {
  struct Case {
    std::string args;
    // The pair holds the description and then the slug. Without a value the reading must fail, and
    // error_part has to occur in its message.
    std::optional<std::pair<std::string, std::string>> ok;
    std::string error_part;
  };
  // Unknown keys in an object are ignored, but an array must have exactly two elements, the
  // description first. One of 1 or 3 elements is refused with its length in the message.
  const std::vector<Case> cases = {
      {R"({"description":"审合同","subagent_type":"legal","priority":1})", {{"审合同", "legal"}}, ""},
      {R"(["审合同","legal"])", {{"审合同", "legal"}}, ""},
      {R"({"description":"只有描述"})", std::nullopt, "missing field `subagent_type`"},
      {R"({"subagent_type":"legal"})", std::nullopt, "missing field `description`"},
      {R"({"description":3,"subagent_type":"legal"})", std::nullopt, "field `description`"},
      {R"(["审合同"])", std::nullopt, "invalid length 1"},
      {R"(["审合同","legal","x"])", std::nullopt, "invalid length 3"},
      {R"(["审合同",2])", std::nullopt, "invalid type"},
      {R"("legal")", std::nullopt, "invalid type"},
      {"{not json", std::nullopt, "invalid JSON"},
  };
  // Messages are matched by a part only, so the wording around it may change. ASSERT ends the test
  // on a wrong outcome, because reading the value or error of the other state would not be valid.
  for (const auto& c : cases) {
    auto r = read_task_args(c.args);
    if (c.ok) {
      ASSERT_TRUE(r) << c.args << ": " << r.error();
      EXPECT_EQ(r->description, c.ok->first);
      EXPECT_EQ(r->subagent_type, c.ok->second);
    } else {
      ASSERT_FALSE(r) << c.args;
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.args << ": " << r.error();
    }
  }
}

// The order counts as well as the names. Leaving "task" out of this list keeps a child from being
// offered further delegation.
TEST(ChildTools, TheBuiltInsWithoutTaskOrEnableCapability) {
  std::vector<std::string> names;
  for (const auto& d : child_tool_defs()) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"read", "write", "edit", "bash", "webfetch", "image_gen", "ocr"}));
}

}  // namespace
}  // namespace orv::subagent
