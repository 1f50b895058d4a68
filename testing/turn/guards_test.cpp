/*
 * Exercises the checks that stop a model turn which has stopped making progress. On the streaming
 * side, StreamGuards is given the whole text so far on each call, not the newest piece, and
 * returns a trip with an error text that is_retryable can classify. On the tool side, LoopGuard
 * keeps state between batches: doom_loop_check runs before a batch, and after_batch then takes its
 * results and may add a hint to them. Results are compared after masking times and ids, which
 * otherwise would make every repeat look new.
 */
#include <gtest/gtest.h>

#include <string>

#include "turn/loop_guard.hpp"
#include "turn/stream_guards.hpp"

using namespace orv::turn;

static std::string rep(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One character has to fill 30 places, while a ten-character block needs five copies. "abcde" six
// times is too little, but ten times it is also "abcdeabcde" five times and is found.
TEST(TailRepeats, Table) {
  EXPECT_FALSE(tail_repeats(std::string(29, 'a')));
  EXPECT_TRUE(tail_repeats(std::string(30, 'a')));
  EXPECT_FALSE(tail_repeats("xyz" + rep("abcdefghij", 4)));
  EXPECT_TRUE(tail_repeats("xyz" + rep("abcdefghij", 5)));
  // 81 different characters, so no shorter period hides in the block. Five copies go unreported
  // because the block is too long, as with the 100-character block below; 60 characters are still
  // found.
  std::string block81;
  for (int i = 0; i < 81; ++i) block81.push_back(static_cast<char>('!' + i));
  EXPECT_FALSE(tail_repeats(rep(block81, 5)));
  EXPECT_FALSE(tail_repeats(rep("abcde", 6)));
  EXPECT_TRUE(tail_repeats(rep("abcde", 10)));
  std::string b100, b60;
  for (int i = 0; i < 100; ++i) b100.push_back(static_cast<char>('!' + (i * 7) % 90));
  for (int i = 0; i < 60; ++i) b60.push_back(static_cast<char>('!' + (i * 11) % 89));
  std::string filler;
  for (int i = 0; i < 500; ++i) filler.push_back(static_cast<char>('A' + i % 26) ^ (i % 3 == 0 ? 0x20 : 0));
  EXPECT_FALSE(tail_repeats(filler + rep(b100, 5)));
  EXPECT_TRUE(tail_repeats(filler + rep(b60, 5)));
  EXPECT_TRUE(tail_repeats(rep("重复的一句话啊", 6)));
}

TEST(StreamGuards, RetryAndDisplay) {
  // The number must follow "status" and a space, and letter case matters, so "status502" and
  // "Timeout" do not qualify.
  EXPECT_TRUE(is_retryable("上游错误 502 Bad Gateway: status 502"));
  EXPECT_FALSE(is_retryable("status502"));
  EXPECT_FALSE(is_retryable("Timeout"));
  // The same text that after_text reports further down; the two must change together or a text
  // loop stops being retried.
  EXPECT_TRUE(is_retryable("文本输出出现重复死循环，已中断"));
  EXPECT_FALSE(is_retryable("用户已停止"));
  EXPECT_FALSE(is_retryable("模型 60s 无响应（首字超时）"));
  EXPECT_FALSE(is_retryable("SSE 流 30s 无新数据（断流检测）"));
  // One listed word blanks the whole reasoning, not just the sentence around it.
  EXPECT_EQ(displayed_reasoning("这里有红线"), "");
  EXPECT_EQ(displayed_reasoning("普通思考"), "普通思考");
}

TEST(StreamGuards, ReasoningCapAndTextLoop) {
  StreamGuards g(false);
  std::string reasoning;
  // Mixed letters, 5999 of them, so that the next one reaches the 6000 limit.
  for (int i = 0; i < 5999; ++i) reasoning += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  EXPECT_FALSE(g.after_reasoning(reasoning, false));
  reasoning += "z";
  auto trip = g.after_reasoning(reasoning, false);
  ASSERT_TRUE(trip);
  EXPECT_EQ(trip->error, "reasoning_too_long: 思考达 6000 字符仍无工具调用或回复，疑似决策瘫痪");
  StreamGuards g2(false);
  // The same 6000 characters pass once the flag is true, on a fresh guard so that the earlier trip
  // has no influence.
  EXPECT_FALSE(g2.after_reasoning(reasoning, true));

  StreamGuards t(false);
  std::string text = rep("同一句话反复说。", 18);  // 144 chars: below the first check
  EXPECT_FALSE(t.after_text(text));
  // The sentence has 8 characters, so the nineteenth copy brings the text to 152 and past the
  // first check. The loop reaches back to the first character, hence nothing is kept.
  text += "同一句话反复说。";
  auto hit = t.after_text(text);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->error, "文本输出出现重复死循环，已中断");
  EXPECT_EQ(*hit->keep_text_chars, 0u);
}

TEST(NormaliseResult, MasksAlsoAroundInvalidUtf8) {
  const std::string uuid = "123e4567-e89b-42d3-a456-426614174000";
  const std::string masked = normalise_result("id " + uuid + " at 2024-01-02T03:04:05Z");
  EXPECT_EQ(masked.find(uuid), std::string::npos);
  // A stray byte elsewhere in the result must not switch the masking off.
  const std::string bad = "\xff\xfe id " + uuid + " at 2024-01-02T03:04:05Z \xc3";
  const std::string bad_masked = normalise_result(bad);
  EXPECT_EQ(bad_masked.find(uuid), std::string::npos) << bad_masked;
  EXPECT_EQ(bad_masked.find("2024-01-02T03:04:05Z"), std::string::npos);
}

namespace {
std::vector<BatchCall> calls(const char* name, const char* args) { return {{name, args}}; }
}  // namespace

// Three identical batches run, the second one gets the hint, and the fourth is refused before it
// runs.
TEST(LoopGuard, RepeatHintThenBlock) {
  LoopGuard g;
  const auto c = calls("read", R"({"path":"a","n":1})");
  const auto c2 = calls("read", R"({"n":1, "path":"a"})");  // same signature, keys reordered
  for (int batch = 1; batch <= 3; ++batch) {
    auto check = g.doom_loop_check(batch == 2 ? c2 : c);
    ASSERT_FALSE(check.blocked) << batch;
    std::vector<std::string> results = {"内容 at 2026-01-02T03:04:05Z id 123e4567-e89b-12d3-a456-42661417400" +
                                        std::to_string(batch % 1)};
    // A different time in another notation still counts as the same result once both are masked.
    if (batch == 2) results[0] = "内容 at 2027-05-06 07:08:09 id 123e4567-e89b-12d3-a456-426614174000";
    g.after_batch(c, results);
    if (batch == 2)
      EXPECT_NE(results[0].find("（系统提示）这批工具调用与上一批完全相同"), std::string::npos);
    else
      EXPECT_EQ(results[0].find("（系统提示）"), std::string::npos);
  }
  auto check = g.doom_loop_check(c);
  ASSERT_TRUE(check.blocked);
  ASSERT_EQ(check.blocked_results.size(), 1u);
  EXPECT_EQ(check.blocked_results[0],
            "已阻止：工具 read 被连续调用（无进展重复 3 批 / 同名连续失败 0 次，疑似死循环）。请换一种方法：换工具、调整参数、"
            "或直接基于已有信息回答，不要重复同类失败调用。");
}

// New arguments each time keep the repeat rule out of play, so the refusal rests on three failures
// in a row of one tool name. after_batch returns 1 for each batch here, not the running total.
TEST(LoopGuard, SameToolFailures) {
  LoopGuard g;
  for (int i = 0; i < 3; ++i) {
    const std::string args = "{\"command\":\"x" + std::to_string(i) + "\"}";
    std::vector<BatchCall> b = {{"bash", args}};
    ASSERT_FALSE(g.doom_loop_check(b).blocked);
    std::vector<std::string> r = {"执行失败 " + std::to_string(i)};
    EXPECT_EQ(g.after_batch(b, r), 1u);
  }
  EXPECT_EQ(g.same_tool_fail_count(), 3u);
  std::vector<BatchCall> b = {{"bash", "{\"command\":\"y\"}"}};
  EXPECT_TRUE(g.doom_loop_check(b).blocked);

  LoopGuard m;
  std::vector<BatchCall> mixed = {{"bash", "{}"}, {"read", "{}"}};
  std::vector<BatchCall> one = {{"bash", "{}"}};
  std::vector<std::string> bad = {"error"};
  m.doom_loop_check(one);
  m.after_batch(one, bad);
  EXPECT_EQ(m.same_tool_fail_count(), 1u);
  std::vector<std::string> bad2 = {"error", "error"};
  m.doom_loop_check(mixed);
  // Two tool names in one batch reset the count, although both calls failed.
  m.after_batch(mixed, bad2);
  EXPECT_EQ(m.same_tool_fail_count(), 0u);
  std::vector<BatchCall> two = {{"bash", "{\"a\":1}"}, {"bash", "{\"a\":2}"}};
  std::vector<std::string> half = {"error", "ok"};
  m.doom_loop_check(two);
  // One success among calls to the same tool is enough for the batch not to count as failed.
  m.after_batch(two, half);
  EXPECT_EQ(m.same_tool_fail_count(), 0u);
}

TEST(LoopGuard, FailedResultMarkers) {
  EXPECT_TRUE(is_failed_result("there was an error somewhere"));
  EXPECT_TRUE(is_failed_result("请求超时"));
  EXPECT_FALSE(is_failed_result("Error"));
  // Arguments that are not JSON go into the signature as trimmed text.
  EXPECT_EQ(call_signature("x", "  not json "), "x|not json");
}
