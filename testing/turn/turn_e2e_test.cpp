// Scripted conversations of whole turns against the stand-in vendor service.

#include <fmt/format.h>

#include <thread>

#include "orv/uuid.hpp"
#include "turn/compaction.hpp"
#include "turn_fixture.hpp"

using namespace orv::turn;
using namespace orv::turn::test_support;
using std::chrono::milliseconds;

namespace {

// A text with no periodic tail (so the repetition guards stay quiet).
std::string varied_cjk(std::size_t chars) {
  // The length is in characters, three bytes each. The seed is fixed, so a given length yields the
  // same text on each call, and a shorter text is a prefix of a longer one.
  std::string out;
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < chars; ++i) {
    x = x * 1103515245u + 12345u;
    // Yields 0x4E00 to 0x55CF, inside the range that takes three UTF-8 bytes, so the encoding
    // below needs no other case.
    const char32_t c = 0x4E00 + (x >> 16) % 2000;
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace

TEST_F(TurnTest, PlainAnswerEventStreamAndRows) {
  // The reply has 8 characters and chunk_chars is 4, which is why exactly two Text events are
  // expected.
  start_vendor({{"replies",
                 {{"deepseek-v4-flash",
                   {{{"text", "你好，我是助理。"}, {"chunk_chars", 4},
                     {"usage", {{"prompt_tokens", 1000}, {"completion_tokens", 200}}}}}}}}});
  auto outcome = submit(request("你好"));
  ASSERT_TRUE(outcome) << outcome.error();

  const auto ev = channel_->events();
  ASSERT_EQ(channel_->types(), (std::vector<std::string>{"TurnStarted", "ModelRouted", "Text", "Text", "BudgetProgress",
                                                         "TurnComplete"}));
  const std::string turn_id = ev[0]["data"]["turn_id"];
  EXPECT_EQ(ev[0]["data"], (json{{"session_id", kSession}, {"turn_id", turn_id}, {"input", "你好"}}));
  EXPECT_EQ(ev[0].dump(), json::parse(ev[0].dump()).dump());
  EXPECT_EQ(ev[1]["data"], (json{{"provider", "deepseek"},
                                 {"model", "deepseek-v4-flash"},
                                 {"reason", "deep 档 → deepseek-v4-flash（极速日常，思考关省 token）"}}));
  EXPECT_EQ(ev[2]["data"]["content"], "你好，我");
  EXPECT_EQ(ev[3]["data"]["content"], "是助理。");
  // 1,000 prompt plus 200 completion tokens make 1,200. The progress event reports an estimate of
  // 0.1 for them, while the completion event carries the exact cost of 0.0012.
  EXPECT_EQ(ev[4]["data"]["content"], R"({"seg":1,"totalTk":1200,"yuanEstimate":0.1})");
  // The cost stays unrounded (0.0012), so small turns still add up toward a budget.
  EXPECT_DOUBLE_EQ(ev[5]["data"]["cost"].get<double>(), 0.0012);
  EXPECT_EQ(ev[5]["data"]["tokens"], (json{{"input", 1000}, {"output", 200}, {"reasoning", 0}, {"total", 1200}}));

  const auto msgs = rows("SELECT role, content, reasoning, seq FROM message ORDER BY seq", 4);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(*msgs[0][0], "user");
  EXPECT_EQ(*msgs[0][1], "你好");
  EXPECT_EQ(*msgs[1][0], "assistant");
  EXPECT_EQ(*msgs[1][1], "你好，我是助理。");
  // The event table holds less than the page saw: the two Text deltas become one text row with the
  // joined answer, and ModelRouted and BudgetProgress leave no row.
  const auto evrows = rows("SELECT type, data FROM event ORDER BY seq", 2);
  ASSERT_EQ(evrows.size(), 3u);
  EXPECT_EQ(*evrows[0][0], "turn_started");
  EXPECT_EQ(*evrows[0][1], R"({"input":"你好"})");
  EXPECT_EQ(*evrows[1][0], "text");
  EXPECT_EQ(*evrows[1][1], R"({"content":"你好，我是助理。"})");
  EXPECT_EQ(*evrows[2][0], "turn_complete");
  EXPECT_TRUE(evrows[2][1]->starts_with(R"({"cost":0.0012)"));
  EXPECT_TRUE(evrows[2][1]->ends_with(R"("tokens":{"input":1000,"output":200,"reasoning":0,"total":1200}})"));
  EXPECT_DOUBLE_EQ(json::parse(*evrows[2][1])["cost"].get<double>(), 0.0012);

  const auto tu = rows("SELECT id, status, cancelled_by_user, model_request_count, tool_call_count, error_type FROM turn_usage", 6);
  ASSERT_EQ(tu.size(), 1u);
  EXPECT_EQ(*tu[0][0], turn_id);
  EXPECT_EQ(*tu[0][1], "completed");
  EXPECT_EQ(*tu[0][2], "0");
  EXPECT_EQ(*tu[0][3], "1");
  EXPECT_EQ(*tu[0][4], "0");
  EXPECT_FALSE(tu[0][5]);
  const auto mu = rows("SELECT id, attempt_index, model, status, input_tokens, output_tokens, finish_reason FROM model_usage", 7);
  ASSERT_EQ(mu.size(), 1u);
  // A model_usage id is the turn id, "#" and the attempt index, so the rows of one turn can be
  // found from its turn_usage id.
  EXPECT_EQ(*mu[0][0], turn_id + "#0");
  EXPECT_EQ(*mu[0][2], "deepseek-v4-flash");
  EXPECT_EQ(*mu[0][3], "completed");
  EXPECT_EQ(*mu[0][4], "1000");
  EXPECT_EQ(*mu[0][5], "200");
  EXPECT_EQ(*mu[0][6], "stop");

  const auto reqs = vendor_requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& body = reqs[0]["body"];
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer tok-test");
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["role"], "system");
  // The time line is added to the request alone; the message row checked above still holds the
  // bare text the user sent.
  const std::string last = body["messages"][1]["content"];
  EXPECT_TRUE(last.starts_with("（当前时间：北京时间 "));
  EXPECT_TRUE(last.ends_with("\n\n你好"));
}

TEST_F(TurnTest, ThreeBadGatewaysMoveToTheFallbackModel) {
  const json bad = {{"status", 502}, {"body", {{"error", {{"message", "bad gateway"}}}}}};
  // The scripted replies are kept per model. Three failures for the first model and one answer for
  // the fallback give four requests: one first try and three retries, the last of them on the
  // fallback.
  start_vendor({{"replies", {{"deepseek-v4-pro", {bad, bad, bad}}, {"deepseek-v4-flash", {reply_text("好的")}}}}});
  auto r = request("请深入想想");
  r.deeper = true;
  ASSERT_TRUE(submit(r));
  const auto text = channel_->text();
  for (int i = 1; i <= 3; ++i)
    EXPECT_NE(text.find(fmt::format("，正在第 {}/3 次重试…", i)), std::string::npos) << text;
  EXPECT_NE(text.find("⏳ AI 服务暂时无响应（"), std::string::npos);
  std::vector<std::string> models;
  for (const auto& q : vendor_requests()) models.push_back(q["model"]);
  EXPECT_EQ(models, (std::vector<std::string>{"deepseek-v4-pro", "deepseek-v4-pro", "deepseek-v4-pro", "deepseek-v4-flash"}));
  const auto mu = rows("SELECT id, attempt_index, model, status, error_type, retryable FROM model_usage ORDER BY id", 6);
  ASSERT_EQ(mu.size(), 4u);
  // Attempt numbers run on from 0 to 3 across the change of model, so the id suffix stays unique
  // within the turn.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(mu[i][0]->ends_with("#" + std::to_string(i)));
    EXPECT_EQ(*mu[i][1], std::to_string(i));
  }
  EXPECT_EQ(*mu[2][4], "request_error");
  EXPECT_EQ(*mu[3][2], "deepseek-v4-flash");
  EXPECT_EQ(*mu[3][3], "completed");
  EXPECT_EQ(one("SELECT model_request_count FROM turn_usage"), "4");
}

TEST_F(TurnTest, WatchdogsFireWithTheirTexts) {
  // In each case the limit under test is 200 ms, below the 1,500 ms pause, and the other is 3,000
  // ms, above it, so just one watchdog can fire. The expected texts say 60s and 30s because they
  // are fixed wording that does not follow the configured timings.
  struct Case {
    const char* name;
    json events;
    milliseconds first, stall;
    const char* error;
  } cases[] = {
      {"first chunk", json::array({{{"sleep_ms", 1500}}, {{"content", "晚了"}}}), milliseconds(200), milliseconds(3000),
       "模型 60s 无响应（首字超时）"},
      {"stall", json::array({{{"content", "开始"}}, {{"sleep_ms", 1500}}, {{"content", "结束"}}}), milliseconds(3000),
       milliseconds(200), "SSE 流 30s 无新数据（断流检测）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting a new vendor for each case also resets its request log, so the count of one below
    // belongs to this case.
    start_vendor({{"replies", {{"*", {{{"events", c.events}}}}}}});
    timings_.first_chunk = c.first;
    timings_.stall = c.stall;
    // A new channel keeps the events of the previous case out of this one. The database is shared
    // by both cases, hence the ordering that picks the newest turn_usage row.
    channel_ = std::make_shared<RecordingChannel>();
    auto outcome = submit(request("你好"));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(vendor_requests().size(), 1u);  // not retried
    const auto ev = channel_->events();
    EXPECT_EQ(ev.back()["type"], "Error");
    EXPECT_EQ(ev.back()["data"], (json{{"message", c.error}, {"recoverable", false}}));
    // A failed turn is closed as "error", never left "running".
    EXPECT_EQ(one("SELECT status FROM turn_usage ORDER BY started_at DESC, rowid DESC LIMIT 1"), "error");
  }
}

TEST_F(TurnTest, ForceIdleLimitGivesTheTurnUp) {
  // The stream sends one piece and then hangs. That piece satisfies the first-chunk limit, and the
  // stall limit is raised to 20 seconds below, so the 400 ms idle limit is the one that ends the
  // turn.
  start_vendor({{"replies", {{"*", {{{"events", json::array({{{"content", "a"}}, {{"hang", true}}})}}}}}}});
  timings_.force_idle = milliseconds(400);
  timings_.stall = milliseconds(20000);
  auto outcome = submit(request("你好"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "forceIdle: turn 超时未退出，已强制停止");
  const auto ev = channel_->events();
  ASSERT_GE(ev.size(), 2u);
  // Two Error events close the turn: a recoverable one for the user and then the final one with
  // the same text as the returned error.
  EXPECT_EQ(ev[ev.size() - 2]["data"], (json{{"message", "任务超时未响应，已强制停止"}, {"recoverable", true}}));
  EXPECT_EQ(ev.back()["data"], (json{{"message", "forceIdle: turn 超时未退出，已强制停止"}, {"recoverable", false}}));
  EXPECT_EQ(one("SELECT data FROM event WHERE type = 'error'"), R"({"message":"forceIdle: turn 超时未退出，已强制停止"})");
  EXPECT_EQ(one("SELECT status FROM turn_usage"), "cancelled");
  // The session must be free before the abandoned thread is joined; otherwise a hanging vendor
  // would keep the user from sending again.
  EXPECT_TRUE(state_->running_sessions.with([](auto& s) { return s.empty(); }));
  state_->turn_threads->join_all();  // the given-up thread sees its token and ends
  EXPECT_EQ(channel_->events().size(), ev.size());  // nothing further reached the page
  EXPECT_EQ(one("SELECT COUNT(*) FROM event WHERE type = 'turn_complete'"), "0");
}

TEST_F(TurnTest, SecondSubmitForARunningSessionIsRefused) {
  // The 800 ms pause keeps the first turn open long enough for the second submit to meet it.
  const json slow = {{"events", json::array({{{"content", "慢"}}, {{"sleep_ms", 800}}, {{"content", "完"}}})}};
  start_vendor({{"replies", {{"*", {slow, reply_text("再来")}}}}});
  orv::agent::TurnOutcome first;
  // The thread writes its result into first, which may be read only after the join further down.
  // The loop that follows waits until the session is registered as running; without it the second
  // submit could win the race and become the accepted one.
  std::thread a([&] { first = submit(request("第一条")); });
  while (state_->running_sessions.with([](auto& s) { return s.empty(); })) std::this_thread::sleep_for(milliseconds(5));
  // The refused submit gets its own channel, so its single Error event is not mixed with those of
  // the running turn.
  auto other = std::make_shared<RecordingChannel>();
  auto second = submit(request("第二条"), other);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kSessionBusy);
  ASSERT_EQ(other->events().size(), 1u);
  EXPECT_EQ(other->events()[0]["data"], (json{{"message", kSessionBusy}, {"recoverable", true}}));
  a.join();
  EXPECT_TRUE(first);
  // The refusal comes before anything is stored: the rejected message leaves no row.
  EXPECT_EQ(one("SELECT COUNT(*) FROM message WHERE content = '第二条'"), "0");
  // The session takes the next message at once.
  EXPECT_TRUE(submit(request("第三条")));
}

TEST_F(TurnTest, AbortGivesCancelled) {
  start_vendor({{"replies", {{"*", {{{"events", json::array({{{"content", "一"}}, {{"sleep_ms", 3000}}, {{"content", "二"}}})}}}}}}});
  // Firing the tokens from the first Text event puts the abort inside the 3,000 ms pause, between
  // the two pieces. The hook must be set before the submit, which does not return until the turn
  // is over.
  channel_->set_hook([this](const json& e) {
    if (e["type"] == "Text")
      state_->cancel_tokens.with([](auto& tokens) {
        for (auto& [_, t] : tokens) t.fire();
      });
  });
  auto outcome = submit(request("你好"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "用户已停止");
  const auto tu = rows("SELECT status, cancelled_by_user FROM turn_usage", 2);
  EXPECT_EQ(*tu[0][0], "cancelled");
  EXPECT_EQ(*tu[0][1], "1");
  EXPECT_EQ(one("SELECT cancelled_by_user FROM model_usage"), "1");
}

TEST_F(TurnTest, BudgetStops) {
  // A zero budget stops before any model call.
  start_vendor({{"replies", json::object()}});
  auto r = request("你好");
  r.budget_usd_limit = 0.0;
  ASSERT_TRUE(submit(r));
  EXPECT_NE(channel_->text().find("💰 本次任务预估花费已达 $0.00（预算上限 $0.00），已自动停止。"), std::string::npos);
  EXPECT_EQ(vendor_requests().size(), 0u);
  EXPECT_EQ(channel_->events().back()["data"]["cost"], 0.0);

  // Small rounds add up unrounded: 1,000 tokens cost 0.001 each round; the limit 0.002 stops
  // the third round before its model call.
  vendor_->set_scenario(json({{"replies",
                               {{"*", {reply_tool("c1", "read", R"({"p":1})", 1000), reply_tool("c2", "read", R"({"p":2})", 1000),
                                       reply_text("不该到这里")}}}}})
                            .dump());
  channel_ = std::make_shared<RecordingChannel>();
  r.budget_usd_limit = 0.002;
  ASSERT_TRUE(submit(r));
  // The total is 0.001 after the first round and 0.002 after the second, which reaches the limit.
  // Both tool batches have run by then, and the third scripted reply is never asked for.
  EXPECT_EQ(vendor_requests().size(), 2u);
  EXPECT_EQ(tools_->batches, 2);
  // The limit of 0.002 is shown with two decimals, so the text reads $0.00.
  EXPECT_NE(channel_->text().find("（预算上限 $0.00）"), std::string::npos);
}

TEST_F(TurnTest, RoundCapStopsTheLoop) {
  json replies = json::array();
  // The arguments differ in each round, so the guard against identical batches stays quiet and the
  // round cap is what ends the loop. There are 60 replies so that the script cannot run out before
  // the cap of 50.
  for (int i = 0; i < 60; ++i) replies.push_back(reply_tool("c" + std::to_string(i), "read", "{\"i\":" + std::to_string(i) + "}"));
  start_vendor({{"replies", {{"*", replies}}}});
  ASSERT_TRUE(submit(request("一直读")));
  EXPECT_EQ(vendor_requests().size(), 50u);
  EXPECT_EQ(tools_->batches, 50);
  EXPECT_EQ(channel_->types().back(), "TurnComplete");
  // One user row, then an assistant row and a tool row for each of 50 rounds: 1 + 50 * 2 = 101.
  EXPECT_EQ(one("SELECT COUNT(*) FROM message"), "101");  // no final assistant message
  EXPECT_EQ(one("SELECT role FROM message ORDER BY seq DESC LIMIT 1"), "tool");
  const auto tu = rows("SELECT status, model_request_count, tool_call_count FROM turn_usage", 3);
  EXPECT_EQ(*tu[0][0], "completed");
  EXPECT_EQ(*tu[0][1], "50");
  EXPECT_EQ(*tu[0][2], "50");
}

TEST_F(TurnTest, CompactionMarksRowsAndStoresItsSummary) {
  // Nine earlier exchanges of 9,000 CJK characters each: far above 120,000 estimated tokens.
  for (int i = 0; i < 9; ++i) {
    // The number at the start of each question lets the test find the folded ones again in the
    // summary message.
    orv::records::MessageRow u{orv::new_uuid_v4(), kSession, "user", "问题" + std::to_string(i) + varied_cjk(9000), {}, {}, {}};
    orv::records::MessageRow a{orv::new_uuid_v4(), kSession, "assistant", "回答" + std::to_string(i), {}, {}, {}};
    ASSERT_TRUE(store_->persist_message(u));
    ASSERT_TRUE(store_->persist_message(a));
  }
  // The replies are used in order: the first answers the compaction call and the second the user's
  // own request, both on the same model.
  start_vendor({{"replies", {{"deepseek-v4-flash", {reply_text("摘要：用户在连续提问。"), reply_text("完成")}}}}});
  auto r = request("继续");
  // STATE.md is written to the request's working directory, so it has to be set for the file check
  // below.
  r.work_dir = work_dir_;
  ASSERT_TRUE(submit(r));
  const auto text = channel_->text();
  EXPECT_NE(text.find("📦 上下文较长，正在压缩历史对话…"), std::string::npos);
  EXPECT_NE(text.find("✅ 对话历史已压缩（关键信息已保留），继续工作。"), std::string::npos);
  // Ten user messages: everything before the 8th-last user message (two exchanges) is folded.
  EXPECT_EQ(one("SELECT COUNT(*) FROM message WHERE compacted = 1"), "4");
  // The 18 stored rows have seq 1 to 18 and the new message is 19. User rows are the odd ones, so
  // the eighth-last of the ten is seq 5, and rows 1 to 4 are folded.
  EXPECT_EQ(one("SELECT MAX(seq) FROM message WHERE compacted = 1"), "4");
  EXPECT_EQ(one("SELECT compaction_summary FROM session"), "摘要：用户在连续提问。");
  const auto state_md = orv::testing::read_text(std::filesystem::path(work_dir_) / "STATE.md");
  EXPECT_TRUE(state_md.starts_with("# Calvane · 工作记忆\n\n"));
  EXPECT_NE(state_md.find("## 当前任务\n继续\n\n## 之前对话的关键信息（已压缩）\n摘要：用户在连续提问。"), std::string::npos);
  const auto reqs = vendor_requests();
  ASSERT_EQ(reqs.size(), 2u);
  // substr cuts at 30 bytes, not characters. Both sides are cut at the same place, so a character
  // split in the middle does not disturb the comparison.
  EXPECT_EQ(reqs[0]["body"]["messages"][0]["content"].get<std::string>().substr(0, 30),
            std::string(compaction_prompt()).substr(0, 30));
  const auto& msgs = reqs[1]["body"]["messages"];
  ASSERT_EQ(msgs.size(), 1u + 1u + 15u);  // system, summary, the recent 8 users and 7 answers
  const std::string summary_msg = msgs[1]["content"];
  EXPECT_TRUE(summary_msg.starts_with("【对话摘要——之前的早期对话已压缩，以下是关键信息，请据此接续】\n摘要：用户在连续提问。\n\n【用户原始消息"));
  // The summary message also quotes the folded user messages, so the start of the first question
  // survives although the scripted summary does not mention it.
  EXPECT_NE(summary_msg.find("- 问题0"), std::string::npos);
}

TEST_F(TurnTest, DoomLoopAndNudgeGuardsTrip) {
  // The same call is returned four times. After the refusal comes a reply of 1,500 characters of
  // reasoning with neither text nor tool call, which sets off the nudge. That reasoning is
  // non-repeating so that the check for looping thoughts does not fire instead.
  const auto same = reply_tool("c1", "read", R"({"path":"a.txt"})");
  start_vendor({{"replies",
                 {{"*",
                   {same, same, same, same, {{"reasoning", varied_cjk(1500)}}, reply_text("换个方法后得到结论")}}}}});
  // The result has to be the same each time as well, because the refusal is worded as repetition
  // without progress.
  tools_->reply = [](const auto& calls, const auto&) { return std::vector<std::string>(calls.size(), "文件内容A"); };
  ASSERT_TRUE(submit(request("读文件")));
  EXPECT_EQ(tools_->batches, 3);  // the fourth identical batch is refused
  const auto tool_msgs = rows("SELECT content FROM message WHERE role = 'tool' ORDER BY seq", 1);
  // There are four tool rows for three executed batches. The first result is plain, the second
  // carries a warning, the third is plain again, and the fourth holds the refusal in place of a
  // result, so that call still has an answer in the history.
  ASSERT_EQ(tool_msgs.size(), 4u);
  EXPECT_EQ(tool_msgs[0][0]->find("（系统提示）"), std::string::npos);
  EXPECT_NE(tool_msgs[1][0]->find("（系统提示）这批工具调用与上一批完全相同"), std::string::npos);
  EXPECT_EQ(tool_msgs[2][0]->find("（系统提示）"), std::string::npos);
  EXPECT_TRUE(tool_msgs[3][0]->starts_with("已阻止：工具 read 被连续调用（无进展重复 3 批"));
  const auto text = channel_->text();
  EXPECT_NE(text.find("🔁 检测到重复/死磕操作"), std::string::npos);
  EXPECT_NE(text.find("💡 重新聚焦，直接行动…"), std::string::npos);
  EXPECT_EQ(one("SELECT COUNT(*) FROM message WHERE role = 'user' AND content LIKE '（系统提示）你刚才思考了很久%'"), "1");
  EXPECT_EQ(one("SELECT content FROM message ORDER BY seq DESC LIMIT 1"), "换个方法后得到结论");
}

TEST_F(TurnTest, CutRepliesAreContinuedTwice) {
  // All three replies end with "length". The first two are each followed by a stored request to
  // continue; the third is accepted as it is, which gives three model calls and two such rows.
  const json cut = {{"text", "一段"}, {"finish_reason", "length"}};
  start_vendor({{"replies", {{"*", {cut, cut, cut}}}}});
  ASSERT_TRUE(submit(request("写长文")));
  EXPECT_EQ(vendor_requests().size(), 3u);
  const auto text = channel_->text();
  EXPECT_NE(text.find("⚠️ 内容超出单次回复长度上限"), std::string::npos);
  EXPECT_EQ(one("SELECT COUNT(*) FROM message WHERE content LIKE '（系统提示）你的上一条回复因输出长度限制被截断%'"), "2");
}

TEST_F(TurnTest, InterjectionsQueueAndAreStored) {
  start_vendor({{"replies", {{"*", {reply_tool("c1", "read", "{}"), reply_text("收到补充")}}}}});
  // Both additions are queued while the tool batch runs, so they are waiting when the next round
  // begins. They are joined with a newline into one message, row and event.
  tools_->reply = [this](const auto& calls, const auto&) {
    state_->interjection_queues.with([](auto& q) {
      q[kSession].push_back("补充一");
      q[kSession].push_back("补充二");
    });
    return std::vector<std::string>(calls.size(), "ok");
  };
  // This text arrives when the turn has already sent TurnComplete. It is still stored as the last
  // message, without the prefix for additions made during the turn, and causes no further model
  // call.
  channel_->set_hook([this](const json& e) {
    if (e["type"] == "TurnComplete") state_->interjection_queues.with([](auto& q) { q[kSession].push_back("晚到的话"); });
  });
  ASSERT_TRUE(submit(request("开始")));
  EXPECT_NE(channel_->text().find("💬 用户补充：补充一\n补充二"), std::string::npos);
  EXPECT_EQ(one("SELECT COUNT(*) FROM message WHERE content = '（用户中途补充）补充一\n补充二'"), "1");
  EXPECT_EQ(one("SELECT data FROM event WHERE type = 'user_interjection'"), R"({"message":"（用户中途补充）补充一\n补充二"})");
  EXPECT_EQ(one("SELECT content FROM message ORDER BY seq DESC LIMIT 1"), "晚到的话");
  // The interjection reached the model in the second request.
  const auto reqs = vendor_requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[1]["body"].dump().find("补充一"), std::string::npos);
}

TEST_F(TurnTest, ToolCallsWrittenAsTextAreRun) {
  start_vendor({{"replies",
                 {{"*",
                   {reply_text("我来读取。<tool_call><function=read><parameter=path>a.txt</parameter></function></tool_call>"),
                    reply_text("读完了")}}}}});
  // Filled by the tool callback and read after submit has returned, when the batch is over.
  std::vector<orv::llm::ToolCallRequest> seen;
  tools_->reply = [&](const auto& calls, const auto&) {
    seen = calls;
    return std::vector<std::string>(calls.size(), "内容");
  };
  ASSERT_TRUE(submit(request("读 a.txt")));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "read");
  // Each parameter tag becomes a key of a JSON object, so the call looks the same to the tool
  // runner as one sent in the regular field.
  EXPECT_EQ(seen[0].arguments, R"({"path":"a.txt"})");
  EXPECT_NE(channel_->text().find("(检测到工具调用指令,正在执行…)"), std::string::npos);
  const auto assistant = rows("SELECT content, tool_calls FROM message WHERE role = 'assistant' ORDER BY seq", 2);
  ASSERT_EQ(assistant.size(), 2u);
  // The markup is cut from the stored text and the call is kept in tool_calls, so later requests
  // see an ordinary tool call.
  EXPECT_EQ(*assistant[0][0], "我来读取。");
  EXPECT_NE(assistant[0][1]->find(R"("name":"read")"), std::string::npos);
}

TEST_F(TurnTest, UnsupportedFiguresAreRevised) {
  // No tool runs in this turn, so the 37.5% has no source to back it.
  start_vendor({{"replies", {{"*", {reply_text("根据我的了解，今年的情况不错。增长率为 37.5%，表现很好。")}}}}});
  ASSERT_TRUE(submit(request("今年增长怎么样")));
  const auto ev = channel_->events();
  bool revised = false;
  for (const auto& e : ev) revised = revised || e["type"] == "AnswerRevised";
  EXPECT_TRUE(revised);
  const std::string stored = one("SELECT content FROM message WHERE role = 'assistant'");
  // The sentence with the figure is removed and a note naming it is added; the sentence before it
  // stays. The stored row holds the revised text, not the text that was streamed.
  EXPECT_TRUE(stored.starts_with("根据我的了解，今年的情况不错。\n\n⚠️ 上面提到的 比例（如 37.5%）")) << stored;
}

TEST_F(TurnTest, ComplexRequestIsPlannedFirst) {
  start_vendor({{"replies", {{"*", {reply_tool("c1", "read", "{}"), reply_text("方案如下")}}}}});
  std::string mode_seen;
  // The mode is read from the batch context because the request is submitted without a plan mode;
  // the turn itself makes the switch, and the tools have to see it.
  tools_->reply = [&](const auto& calls, const ToolBatchContext& ctx) {
    mode_seen = ctx.request.permission_mode;
    return std::vector<std::string>(calls.size(), "ok");
  };
  ASSERT_TRUE(submit(request("帮我重构整个项目")));
  EXPECT_EQ(mode_seen, "plan");
  EXPECT_NE(channel_->text().find("📋 这个任务比较复杂，我先出方案给你过目，你批准后再动手。"), std::string::npos);
  EXPECT_TRUE(state_->plan_approvals.with([](auto& m) { return m[kSession].plan_active; }));
  const std::string system = vendor_requests()[0]["body"]["messages"][0]["content"];
  EXPECT_NE(system.find("现在先把需求和方案理清楚"), std::string::npos);
}

TEST_F(TurnTest, ReasoningLoopRollsBackAndRetries) {
  std::string answer;
  // 7 and 26 share no factor, so 26 steps visit each letter once, and i / 26 shifts the next run
  // by one: i = 0 gives 'a' and i = 26 gives 'b'. The answer therefore does not repeat with period
  // 26, and the loop is found in the reasoning alone.
  for (int i = 0; i < 120; ++i) answer += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  std::string loop;
  for (int i = 0; i < 100; ++i) loop += "反复权衡这件事吧";  // 800 characters, period 8
  start_vendor({{"replies",
                 {{"*",
                   {{{"events", json::array({{{"content", answer}}, {{"reasoning", loop}}, {{"content", "不会到这里"}}})}},
                    reply_text("好")}}}}});
  ASSERT_TRUE(submit(request("想一想")));
  const auto ev = channel_->events();
  // Zero stands for not found. The assertion after the loop covers that case and also makes the
  // access to rollback - 1 valid.
  std::size_t rollback = 0;
  for (std::size_t i = 0; i < ev.size(); ++i)
    if (ev[i]["type"] == "AttemptRollback") rollback = i;
  ASSERT_GT(rollback, 1u);
  const std::string note = "\n\n💡 检测到思考过程在原地打转，已中断并重试。";
  EXPECT_EQ(ev[rollback - 1]["data"]["content"], note);
  // The rollback takes back the note as well as the 120 letters. The note counts as 25 in UTF-16
  // units: two newlines, two for the emoji, one space and 20 further characters; counted in code
  // points it would be 24.
  EXPECT_EQ(ev[rollback]["data"], (json{{"text_chars", 120 + 25}, {"reasoning_chars", 800}}));
  // The retry notice follows the rollback, so it is not among the characters taken back.
  const std::string retry = ev[rollback + 1]["data"]["content"];
  EXPECT_EQ(retry, "\n\n⏳ 连接不稳定（reasoning_loop_detected: 思考过程出现周期性重复（800），正在第 1/3 次重试…\n");
  EXPECT_EQ(one("SELECT content FROM message WHERE role = 'assistant'"), "好");
  EXPECT_EQ(one("SELECT COUNT(*) FROM model_usage"), "2");
  EXPECT_EQ(one("SELECT error_type FROM model_usage WHERE attempt_index = 0"), "stream_error");
}

TEST_F(TurnTest, ToolCallPiecesAreMergedByIndex) {
  // Index 1 arrives before index 0, and the arguments of index 0 come in two pieces without id or
  // name in the second. The pieces join to {"p":1}, and the calls are then run and stored in index
  // order, not in order of arrival.
  const json events = json::array({
      {{"tool_call", {{"index", 1}, {"id", "b"}, {"name", "write"}, {"arguments", "{}"}}}},
      {{"tool_call", {{"index", 0}, {"id", "a"}, {"name", "read"}, {"arguments", "{\"p\""}}}},
      {{"tool_call", {{"index", 0}, {"arguments", ":1}"}}}},
      {{"finish", "tool_calls"}},
  });
  start_vendor({{"replies", {{"*", {{{"events", events}}, reply_text("完成")}}}}});
  std::vector<orv::llm::ToolCallRequest> seen;
  tools_->reply = [&](const auto& calls, const auto&) {
    seen = calls;
    return std::vector<std::string>(calls.size(), "ok");
  };
  ASSERT_TRUE(submit(request("读写")));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].id, "a");
  EXPECT_EQ(seen[0].name, "read");
  EXPECT_EQ(seen[0].arguments, R"({"p":1})");
  EXPECT_EQ(seen[1].name, "write");
  EXPECT_EQ(one("SELECT tool_calls FROM message WHERE role = 'assistant' AND tool_calls IS NOT NULL"),
            R"([{"function":{"arguments":"{\"p\":1}","name":"read"},"id":"a","type":"function"},)"
            R"({"function":{"arguments":"{}","name":"write"},"id":"b","type":"function"}])");
}

TEST_F(TurnTest, EmptyReplyEndsTheTurnAndToolNamesAreUnique) {
  // The reply has reasoning but no text and no tool call. It is too short to bring on the nudge,
  // so the turn completes without an assistant row.
  start_vendor({{"replies", {{"*", {{{"reasoning", "想一下"}}}}}}});
  orv::llm::ToolDef mine;
  mine.name = "read";
  mine.description = "caller";
  orv::llm::ToolDef server_dup = mine;
  server_dup.description = "server";
  orv::llm::ToolDef server_own;
  server_own.name = "webhand_click";
  // Built by hand because deps() passes no source of server tools, and submit() passes no caller
  // tools.
  SubmitDeps deps{state_, channel_, std::make_shared<VendorModelClient>(vendor_->origin()), tools_,
                  [&] { return std::vector<orv::llm::ToolDef>{server_dup, server_own}; }, timings_};
  ASSERT_TRUE(submit_turn(request("嗯"), {mine}, std::move(deps)));
  EXPECT_EQ(channel_->types().back(), "TurnComplete");
  EXPECT_EQ(one("SELECT COUNT(*) FROM message WHERE role = 'assistant'"), "0");
  EXPECT_EQ(one("SELECT status FROM turn_usage"), "completed");
  const auto tools = vendor_requests()[0]["body"]["tools"];
  ASSERT_TRUE(tools.is_array());
  std::vector<std::string> names;
  for (const auto& t : tools)
    if (t.contains("function")) names.push_back(t["function"]["name"]);
  // When both sides offer the same name, the caller's definition wins and the server's is dropped;
  // a server tool with its own name is added.
  EXPECT_EQ(std::count(names.begin(), names.end(), "read"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "webhand_click"), 1);
  for (const auto& t : tools) {
    if (t.contains("function") && t["function"]["name"] == "read") {
      EXPECT_EQ(t["function"]["description"], "caller");
    }
  }
}
