/*
 * Checks how a long conversation is shortened and what is carried over from it. plan_compaction
 * returns lists of indices into the message vector, and the transcript and summary builders take
 * such lists to pick their messages. The summary also goes into STATE.md, which
 * build_system_prompt reads back, so writer and reader are tested on the same path. Token
 * estimates and the cost arithmetic are covered as well.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>


#include "../common/temp_dir.hpp"
#include "turn/compaction.hpp"
#include "turn/prompt.hpp"
#include "turn/usage.hpp"

using namespace orv::turn;
using orv::llm::ChatMessage;

namespace {
// Gives 2 * users + 1 messages: the system message at index 0, user i at 2i + 1 and its answer at
// 2i + 2. The split test relies on these positions.
std::vector<ChatMessage> conversation(int users) {
  std::vector<ChatMessage> m{ChatMessage::system("sys")};
  for (int i = 0; i < users; ++i) {
    m.push_back(ChatMessage::user("u" + std::to_string(i)));
    m.push_back(ChatMessage::assistant("a" + std::to_string(i)));
  }
  return m;
}
}  // namespace

// A CJK character counts 1.5 and a word 1.3, and the sum is rounded up once: "hello world" is 2.6,
// so 3. A CJK character also ends a word, so a and b in the mixed text are two words: 3 + 2.6 =
// 5.6, so 6.
TEST(Compaction, EstimateTokens) {
  std::string cjk;
  for (int i = 0; i < 3; ++i) cjk += "中";
  EXPECT_EQ(estimate_tokens(cjk), 5u);  // ceil(4.5)
  EXPECT_EQ(estimate_tokens("hello world"), 3u);
  EXPECT_EQ(estimate_tokens("中a文b"), 6u);  // 2 CJK (3) + 2 words (2.6)
  EXPECT_EQ(estimate_tokens(""), 0u);
}

TEST(Compaction, SplitPoint) {
  EXPECT_FALSE(plan_compaction(conversation(8)));  // the 8th-last user is the first message
  // Nine users sit at 1, 3, ... 17. The eighth from the end is at 3, so the recent part starts
  // there and 1 and 2 are left to compress.
  auto split = plan_compaction(conversation(9));
  ASSERT_TRUE(split);
  EXPECT_EQ(split->system, (std::vector<std::size_t>{0}));
  EXPECT_EQ(split->old_part, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(split->recent.front(), 3u);
  // With fewer than eight user messages there is no split point, hence no plan.
  EXPECT_FALSE(plan_compaction({ChatMessage::system("s"), ChatMessage::user("u"), ChatMessage::assistant("a")}));
}

TEST(Compaction, TranscriptAndSummary) {
  std::vector<ChatMessage> m{ChatMessage::user("问"), ChatMessage::assistant("答")};
  m[1].tool_calls = std::vector<orv::llm::ToolCall>{{"c1", "function", {"read", R"({"p":1})"}}};
  m.push_back(ChatMessage::tool_result("c1", "内容"));
  EXPECT_EQ(compaction_transcript(m, {0, 1, 2}), "[用户]: 问\n[助手]: 答\n[工具调用]: read({\"p\":1})\n[工具结果]: 内容\n");
  std::vector<ChatMessage> big{ChatMessage::user(std::string(60000, 'x'))};
  // The 50000 limit is in bytes and includes the 10-byte label "[用户]: ", which leaves 49990 of the
  // x characters; the notice is added on top.
  const auto t = compaction_transcript(big, {0});
  EXPECT_TRUE(t.ends_with("\n…（历史过长已截断，以上为较早部分）"));
  EXPECT_EQ(t.size(), 50000u + std::string("\n…（历史过长已截断，以上为较早部分）").size());
  // Of the chosen messages, just the user's own are quoted word for word. Index 1 alone is an
  // answer, so the whole quoting section disappears.
  EXPECT_EQ(summary_message_text("S", m, {0, 1, 2}),
            "【对话摘要——之前的早期对话已压缩，以下是关键信息，请据此接续】\nS\n\n【用户原始消息（逐字保留，供核对意图）】\n- 问");
  EXPECT_EQ(summary_message_text("S", m, {1}), "【对话摘要——之前的早期对话已压缩，以下是关键信息，请据此接续】\nS");
}

TEST(Compaction, StateFileKeepsForeignFiles) {
  orv::testing::TempDir dir;
  // A fixed time, because the last line of the file carries it in seconds.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto written = write_state_file(dir.path().string(), "任务", "摘要", now);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(orv::testing::read_text(dir / "STATE.md"),
            "# Calvane · 工作记忆\n\n> 本文件记录对话的关键状态，压缩后 AI 会重新读取以恢复上下文。\n\n## 当前状态\n\n"
            "## 当前任务\n任务\n\n## 之前对话的关键信息（已压缩）\n摘要\n\n---\n*最后更新: UTC 1700000000*\n");
  EXPECT_TRUE(write_state_file(dir.path().string(), "任务2", "摘要2", now));  // ours: replaced
  orv::testing::write_text(dir / "STATE.md", "我自己的笔记\n");
  EXPECT_FALSE(write_state_file(dir.path().string(), "任务", "摘要", now));
  EXPECT_EQ(orv::testing::read_text(dir / "STATE.md"), "我自己的笔记\n");
}

// A FIFO must not hang the turn, a link must not carry the write outside the work directory.
TEST(Compaction, StateFileIsNeverALinkOrAFifo) {
  orv::testing::TempDir dir;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  const auto state = dir.path() / "work" / "STATE.md";
  std::filesystem::create_directories(state.parent_path());
  const std::string wd = state.parent_path().string();

  // Nobody holds the other end, so an ordinary blocking open would wait forever. Both the write
  // and the prompt's read have to give up instead.
  ASSERT_EQ(::mkfifo(state.c_str(), 0600), 0);
  EXPECT_FALSE(write_state_file(wd, "任务", "摘要", now));
  PromptInputs in;
  in.agent_id = "general";
  in.message = "你好";
  in.work_dir = wd;
  EXPECT_EQ(build_system_prompt(in).find("【工作记忆"), std::string::npos);
  std::filesystem::remove(state);

  // A dangling link: nothing is created where it points.
  const auto outside = dir.path() / "outside.md";
  std::filesystem::create_symlink(outside, state);
  EXPECT_FALSE(write_state_file(wd, "任务", "摘要", now));
  EXPECT_FALSE(std::filesystem::exists(outside));
  // A link to a file of ours elsewhere: not written through either.
  ASSERT_TRUE(write_state_file(dir.path().string(), "别处", "别处", now));
  std::filesystem::remove(state);
  // The target has content that write_state_file would replace in a plain file, so this refusal
  // can come from the link alone.
  std::filesystem::create_symlink(dir.path() / "STATE.md", state);
  const auto before = orv::testing::read_text(dir.path() / "STATE.md");
  EXPECT_FALSE(write_state_file(wd, "任务", "摘要", now));
  EXPECT_EQ(orv::testing::read_text(dir.path() / "STATE.md"), before);
  EXPECT_EQ(build_system_prompt(in).find("【工作记忆"), std::string::npos);
  std::filesystem::remove(state);

  // The write goes through a temporary file: a replaced file never shows a cut content, and
  // nothing is left beside it.
  ASSERT_TRUE(write_state_file(wd, "任务", "摘要", now));
  ASSERT_TRUE(write_state_file(wd, "任务2", "摘要2", now));
  EXPECT_NE(orv::testing::read_text(state).find("任务2"), std::string::npos);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(state.parent_path()), {}), 1);
}

TEST(Usage, BudgetProgressAndCost) {
  // The flag changes the cost but not the segment or the total. The estimate is shown with one
  // decimal, also for zero.
  EXPECT_EQ(budget_progress_json(150000, true), R"({"seg":2,"totalTk":150000,"yuanEstimate":0.6})");
  EXPECT_EQ(budget_progress_json(150000, false), R"({"seg":2,"totalTk":150000,"yuanEstimate":0.2})");
  EXPECT_EQ(budget_progress_json(0, false), R"({"seg":0,"totalTk":0,"yuanEstimate":0.0})");
  EXPECT_EQ(model_usage_id("t", 7), "t#7");
  // Many small usages add up instead of rounding away.
  double cost = 0;
  // One such usage costs 0.001, which one decimal would turn into 0; usage_cost has to return the
  // unrounded value for ten of them to reach 0.01.
  for (int i = 0; i < 10; ++i) cost += usage_cost(1000, 0, 0, false);
  EXPECT_NEAR(cost, 0.01, 1e-12);
}
