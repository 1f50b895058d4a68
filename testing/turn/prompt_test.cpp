/*
 * Pins the system prompt, the triage block and the time note as exact text. Longer texts are
 * compared with golden files through expect_golden, which can also rewrite them, while smaller
 * rules are checked by searching the built prompt. The prompt depends on the fields of
 * PromptInputs and on STATE.md in the work directory, which is read again on each build.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "turn/capabilities.hpp"
#include "turn/prompt.hpp"

#include "../common/temp_dir.hpp"

using namespace orv::turn;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps line ends as they are. A missing file would give an empty string, so
// expect_golden checks that it exists first.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares with testing/turn/golden/<name>.txt; ORV_UPDATE_GOLDEN=1 rewrites the file.
void expect_golden(const std::string& name, const std::string& actual) {
  const fs::path path = fs::path(ORV_SOURCE_DIR) / "testing/turn/golden" / (name + ".txt");
  // The variable just has to be set; even 0 rewrites the files. The comparison below then reads
  // back what was just written, so an update run proves nothing about the text.
  if (std::getenv("ORV_UPDATE_GOLDEN")) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the read below sees the full
    // content.
    std::ofstream(path, std::ios::binary) << actual;
  }
  // ASSERT leaves this helper alone, so the caller's loop goes on to its next case.
  ASSERT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(read_file(path), actual) << name;
}

using orv::testing::TempDir;

}  // namespace

TEST(Capabilities, CatalogueText) {
  EXPECT_EQ(capability_catalogue_text(),
            "webhand(操控浏览器) / cua-driver(操控界面) / calvane-rag(知识库) / sheetkit(高级表格) / psd(PSD 设计稿) / "
            "video(视频生成) / reelkit-video(素材短片) / calvane-cad(CAD 图纸) / calvane-excel(Excel 表格) / "
            "docs(Word 文档) / pdf(PDF 文档) / calvane-hot(联网搜索)");
  EXPECT_EQ(capability_catalogue().size(), 12u);
  EXPECT_NE(find_capability("webhand"), nullptr);
  // Lookup is by exact name, including case.
  EXPECT_EQ(find_capability("WebHand"), nullptr);
}

TEST(SystemPrompt, GoldenPerModeAndAgent) {
  struct Case {
    const char* name;
    const char* agent_id;
    const char* agent_prompt;
    const char* mode;
    bool deeper;
    const char* message;
  } cases[] = {
      {"general_auto", "general", nullptr, "auto", false, "你好"},
      {"general_ask", "general", nullptr, "ask", false, "你好"},
      {"general_plan", "general", nullptr, "plan", false, "删除所有数据"},
      {"general_mode_capitalised", "general", nullptr, "Ask", false, "你好"},
      {"agent_with_prompt", "finance", "你是财务分析员。", "auto", false, "你好"},
      {"general_with_prompt", "general", "附加的员工说明。", "auto", false, "你好"},
      {"deeper_act_first", "general", nullptr, "auto", true, "帮我把这份报价整理一下吧"},
  };
  for (const auto& c : cases) {
    PromptInputs in;
    in.message = c.message;
    in.agent_id = c.agent_id;
    // Null leaves the field unset, which is not the same input as an empty prompt.
    if (c.agent_prompt) in.agent_prompt = c.agent_prompt;
    in.permission_mode = c.mode;
    in.deeper = c.deeper;
    expect_golden(std::string("prompt_") + c.name, build_system_prompt(in));
  }
}

TEST(SystemPrompt, ActFirstNeedsEightChars) {
  PromptInputs in;
  in.agent_id = "general";
  in.permission_mode = "auto";
  in.deeper = true;
  // Two characters, though six bytes. Mode and deeper are set as in the golden case that uses a
  // 12-character message, so length is what differs.
  in.message = "继续";
  EXPECT_EQ(build_system_prompt(in).find("先判断用户诉求"), std::string::npos);
}

TEST(Triage, GoldenExamples) {
  struct Case {
    const char* name;
    const char* message;
  } cases[] = {
      {"irreversible_multistep", "删除旧文件然后生成报告"},
      {"ambiguous", "做个销售周报"},
      {"example_hint", "做个合同例子"},
      {"double_money_hint", "报价单和定价表"},
  };
  for (const auto& c : cases) {
    auto block = triage_request(c.message, "auto", false);
    // A missing block ends the test here, which is why the reads through b and ex below need no
    // check of their own for these messages.
    ASSERT_TRUE(block) << c.name;
    expect_golden(std::string("triage_") + c.name, *block);
  }
  auto b = triage_request("删除旧文件然后生成报告", "auto", false);
  EXPECT_NE(b->find("识别信号：含不可逆操作、是多步骤串联任务。"), std::string::npos);
  EXPECT_NE(b->find("3. 这涉及不可逆操作，必须等你明确确认后才执行"), std::string::npos);
  auto ex = triage_request("做个合同例子", "auto", false);
  // A block can appear with no signal named, which leaves the list empty before the full stop.
  EXPECT_NE(ex->find("识别信号：。"), std::string::npos);
  EXPECT_FALSE(triage_request("做个合同模板", "auto", false));
  EXPECT_FALSE(triage_request("OVERWRITE the file", "auto", false));
  EXPECT_FALSE(triage_request("删除所有数据", "plan", false));
  EXPECT_FALSE(triage_request("删除所有数据", "auto", true));
  EXPECT_FALSE(triage_request("ab", "auto", false));
}

TEST(SystemPrompt, WorkingMemory) {
  TempDir dir;
  PromptInputs in;
  in.agent_id = "general";
  in.permission_mode = "auto";
  in.message = "你好";
  const std::string wd = dir.path().string();
  in.work_dir = wd;
  // A heading with white space adds no memory section, though the work directory is still named.
  std::ofstream(dir.path() / "STATE.md") << "# 记忆  \n ";
  auto p = build_system_prompt(in);
  EXPECT_NE(p.find("【工作目录】" + wd), std::string::npos);
  EXPECT_EQ(p.find("【工作记忆"), std::string::npos);
  std::ofstream(dir.path() / "STATE.md") << "\n# 记忆：已完成第一步\n";
  p = build_system_prompt(in);
  // The file goes in untrimmed as the last part of the prompt, so its leading line break shows up
  // as a second one after the title.
  EXPECT_TRUE(p.ends_with("【工作记忆——之前的对话状态，据此接续】\n\n# 记忆：已完成第一步\n"));
  // A huge file is capped.
  std::ofstream(dir.path() / "STATE.md") << std::string(200000, 'x');
  p = build_system_prompt(in);
  // The 4000 leaves room for the rest of the prompt; the next check shows that the file was cut
  // and not dropped.
  EXPECT_LT(p.size(), kStateFilePromptCap + 4000);
  EXPECT_NE(p.find(std::string(1000, 'x')), std::string::npos);
}

TEST(TimeNote, BeijingTime) {
  using namespace std::chrono;
  const auto t = sys_days{year{2026} / 1 / 4} + hours{23} + minutes{30};
  EXPECT_EQ(beijing_time_text(t), "北京时间 2026-01-05 07:30（星期一）");
  // Times before 1970 are held at the epoch: plain arithmetic would give 03:00, but the text shows
  // 08:00, which is the epoch in Beijing.
  EXPECT_EQ(beijing_time_text(system_clock::time_point{} - hours{5}), "北京时间 1970-01-01 08:00（星期四）");
  // An empty message still gets the note and its blank line.
  EXPECT_EQ(with_time_note("", t),
            "（当前时间：北京时间 2026-01-05 07:30（星期一）。涉及今天/昨天/现在几点等时间判断以此为准；不要根据时间主动寒暄早晚好。）\n\n");
}
