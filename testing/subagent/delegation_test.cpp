// Whole turns against the stand-in vendor with a "task" call: the real tool batch and dispatcher,
// the child turn run by the turn runner, its events relayed into the parent's stream, the usage
// roll-up, the time limit, the parent's permission mode, plan approval and stop.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "../turn/turn_fixture.hpp"
#include "dispatch/dispatcher.hpp"
#include "records/sqlite.hpp"
#include "subagent/roles.hpp"
#include "toolexec/tool_batch.hpp"
#include "orv/text.hpp"
#include "turn/text.hpp"
#include "tools/tool_defs.hpp"

namespace orv::subagent {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The usage numbers come back as token counts, so tests that check sums pass their own instead of
// the defaults.
json text_reply(const std::string& text, int prompt = 100, int completion = 10) {
  return {{"text", text}, {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}}}};
}
json tool_reply(const std::string& id, const std::string& name, const json& args, const std::string& text = "") {
  // The arguments go in as JSON text inside the JSON reply, hence the dump. The fixed usage of 50
  // and 5 is what the timeout test later finds in its roll-up.
  json r = {{"tool_calls", json::array({{{"id", id}, {"name", name}, {"arguments", args.dump()}}})},
            {"usage", {{"prompt_tokens", 50}, {"completion_tokens", 5}}}};
  if (!text.empty()) r["text"] = text;
  return r;
}
// The call id is fixed, so tool_result(kSession, "call_task") finds the delegation's result in
// every test that uses this helper.
json task_call(const std::string& slug, const std::string& description = "核算本季度利润") {
  return tool_reply("call_task", "task", {{"description", description}, {"subagent_type", slug}});
}
// Two kinds of silence: this one comes as an event in a stream that has already begun, while
// no_answer holds back even the response headers.
json hang() { return {{"events", json::array({{{"hang", true}}})}}; }
json no_answer() { return {{"no_headers", true}}; }

// Parent and child draw their model replies from the one list under "*", in the order the calls
// are made. A usual list is therefore the parent's "task" call, then the child's replies, then the
// parent's closing text. A child that made one call more or fewer would shift every later reply.
class Delegation : public turn::test_support::TurnTest {
 protected:
  void SetUp() override {
    TurnTest::SetUp();
    toolexec::ToolBatchOptions options;
    options.timings.scale = 100;
    options.role_title = [](std::string_view slug) { return role_title(slug); };
    batch_ = std::make_shared<toolexec::ToolBatch>(std::make_shared<dispatch::Dispatcher>(), options);
  }

  // One parent turn through submission, with the built-in tools and "task".
  agent::TurnOutcome run(agent::TurnRequest r) {
    // These are the parent's tools only. The child's list is built elsewhere and leaves "task"
    // out, which the first test checks from the request itself.
    auto tools = tools::builtin_tool_defs();
    tools.push_back(tools::task_tool_def());
    turn::SubmitDeps d{state_, channel_, std::make_shared<turn::VendorModelClient>(vendor_->origin()), batch_, nullptr,
                       timings_};
    return turn::submit_turn(std::move(r), std::move(tools), std::move(d));
  }
  agent::TurnRequest parent(std::string message = "帮我算一下利润") {
    auto r = request(std::move(message));
    r.work_dir = work_dir_;
    return r;
  }

  // Matches the outer type only. A child's events arrive inside SubAgentEvent, so
  // top("TurnStarted") gives the parent's turn and not the child's.
  std::vector<json> top(const std::string& type) {
    std::vector<json> out;
    for (const auto& e : channel_->events())
      if (e["type"] == type) out.push_back(e["data"]);
    return out;
  }
  // The wrapped events of the delegation, in order.
  std::vector<json> wrapped() {
    std::vector<json> out;
    for (const auto& e : channel_->events())
      if (e["type"] == "SubAgentEvent") out.push_back(e["data"]);
    return out;
  }
  // The ticket doubles as the child's session id, so tests also use it to query the child's rows.
  // It is empty when no delegation started.
  std::string ticket() {
    auto started = top("DelegationStarted");
    return started.empty() ? "" : started[0]["ticket"].get<std::string>();
  }
  // at(0) throws when no turn has started, which fails the test instead of reading past the end.
  std::string parent_turn_id() { return top("TurnStarted").at(0)["turn_id"]; }
  // The tool result the model read for a call of a session.
  std::string tool_result(const std::string& session, const std::string& call_id) {
    return one("SELECT content FROM message WHERE role = 'tool' AND session_id = '" + session + "' AND tool_call_id = '" +
               call_id + "'");
  }
  // Answers every permission question as the page does, and notes which session held it.
  void answer_questions(std::string reply) {
    channel_->set_hook([this, reply](const json& e) {
      if (e["type"] != "PermissionAsk") return;
      // The event's content field is itself JSON text and needs a second parse to reach the
      // request id.
      const json ask = json::parse(e["data"]["content"].get<std::string>());
      // The lock is held from the lookup to the erase, so the entry cannot change between finding
      // it and answering it.
      auto pending = state_->pending_permissions->lock();
      auto it = pending->find(ask["requestId"].get<std::string>());
      if (it == pending->end()) return;
      // The session id has to be copied before the erase below, which destroys the entry. It shows
      // whose question this was, even when a child's tool raised it.
      asked_.push_back({ask["permission"], it->second.session_id});
      (void)it->second.reply_sender.send(reply);
      pending->erase(it);
    });
  }

  std::shared_ptr<toolexec::ToolBatch> batch_;
  std::vector<std::pair<std::string, std::string>> asked_;  // tool, session of the pending entry
};

// Follows one delegation through everything it leaves behind: the page's events, the parent's tool
// result, the child's session row, the request sent to the vendor and the usage row.
TEST_F(Delegation, ATaskRunsAWholeChildTurnAndReportsBack) {
  // 600 different CJK characters (a repeating text would trip the repetition guard).
  std::string reply;
  // The step of 7 ends at U+5E61, so each character is a valid three-byte one. At 600 characters
  // the reply is longer than the 500 of the summary, so the cut shows there while the tool result
  // must keep the whole text.
  for (char32_t c = 0x4E00; c < 0x4E00 + 600 * 7; c += 7) orv::text::append_utf8(reply, c);
  start_vendor({{"replies", {{"*", {task_call("finance"), text_reply(reply, 300, 40), text_reply("已完成")}}}}});
  const auto outcome = run(parent());
  ASSERT_TRUE(outcome) << outcome.error() << "\n" << json(channel_->events()).dump(1);

  // The page sees the call, then the delegation wrapped from its TurnStarted to its TurnComplete.
  const auto types = channel_->types();
  const auto started_at = std::find(types.begin(), types.end(), "DelegationStarted") - types.begin();
  const auto finished_at = std::find(types.begin(), types.end(), "DelegationFinished") - types.begin();
  // When nothing is found the index equals the size, so this check also proves that the delegation
  // finished and keeps the loop below in range.
  ASSERT_LT(finished_at, static_cast<long>(types.size()));
  // Nothing of the parent's own may come between the two events, because the parent waits for the
  // child's turn to end.
  for (auto i = started_at + 1; i < finished_at; ++i) EXPECT_EQ(types[i], "SubAgentEvent") << i;
  const std::string t = ticket();
  EXPECT_EQ(t.size(), 36u);
  const auto started = top("DelegationStarted")[0];
  EXPECT_EQ(started, (json{{"ticket", t}, {"slug", "finance"}, {"name", "财务"}, {"description", "核算本季度利润"}}));
  const auto inner = wrapped();
  ASSERT_GE(inner.size(), 3u);
  std::vector<std::string> inner_types;
  for (const auto& w : inner) {
    EXPECT_EQ(w["ticket"], t);
    EXPECT_EQ(w["slug"], "finance");
    EXPECT_EQ(w["name"], "财务");
    inner_types.push_back(w["event"]["type"]);
  }
  EXPECT_EQ(inner_types.front(), "TurnStarted");
  EXPECT_EQ(inner_types.back(), "TurnComplete");
  EXPECT_EQ(inner.front()["event"]["data"]["session_id"], t);
  const json child_done = inner.back()["event"]["data"];

  // DelegationFinished carries the child's own cost and tokens and the first 500 characters.
  const auto finished = top("DelegationFinished")[0];
  EXPECT_EQ(finished["status"], "completed");
  EXPECT_EQ(finished["cost"], child_done["cost"]);
  EXPECT_EQ(finished["tokens"], child_done["tokens"]["total"]);
  // 300 prompt and 40 completion tokens of the child's single reply. The parent's own calls (50
  // and 5, then 100 and 10) must not be counted in.
  EXPECT_EQ(finished["tokens"], 340);
  EXPECT_EQ(finished["summary"], std::string(turn::first_chars(reply, 500)));
  EXPECT_EQ(tool_result(kSession, "call_task"), "【财务】的回复：\n" + reply);

  // The child session, and what its model was sent: the role prompt, the description, no "task".
  const auto session = rows("SELECT parent_id, agent_id, work_dir FROM session WHERE id = '" + t + "'", 3);
  ASSERT_EQ(session.size(), 1u);
  EXPECT_EQ(session[0], (std::vector<std::optional<std::string>>{kSession, "finance", work_dir_}));
  const json sent = vendor_requests();
  // In order: the parent's first call, the child's only call, and the parent's call after the tool
  // result. Index 1 is therefore the child's.
  ASSERT_EQ(sent.size(), 3u);
  const json& child_body = sent[1]["body"];
  EXPECT_NE(child_body["messages"][0]["content"].get<std::string>().find(build_role_prompt("finance", "财务")),
            std::string::npos);
  // Compared by its ending, because the description closes the message after a blank line and
  // other text may stand before it.
  EXPECT_TRUE(child_body["messages"].back()["content"].get<std::string>().ends_with("\n\n核算本季度利润"));
  std::vector<std::string> offered;
  for (const auto& tool : child_body["tools"]) offered.push_back(tool["function"]["name"]);
  EXPECT_EQ(offered, (std::vector<std::string>{"read", "write", "edit", "bash", "webfetch", "image_gen", "ocr"}));
  EXPECT_EQ(sent[1]["headers"]["authorization"], "Bearer tok-test");

  // One roll-up row in the parent's session, summed from the child's own tries.
  const auto rolled = rows("SELECT turn_id, session_id, attempt_index, model, status, input_tokens, output_tokens, "
                           "finish_reason FROM model_usage WHERE id = '" + parent_turn_id() + "#sub#" + t + "'", 8);
  ASSERT_EQ(rolled.size(), 1u);
  EXPECT_EQ(rolled[0], (std::vector<std::optional<std::string>>{parent_turn_id(), kSession, "-1", "subagent:财务",
                                                                "completed", "300", "40", "subagent_rollup"}));
}

// The child answers with a "task" call of its own, though it was never offered that tool. The call
// has to come back as an unknown tool, and the child's turn has to go on to its next reply.
TEST_F(Delegation, AChildCannotDelegateAndAnUnknownRoleStillRuns) {
  start_vendor({{"replies",
                 {{"*",
                   {task_call("tax-planner"),
                    tool_reply("call_inner", "task", {{"description", "再委派"}, {"subagent_type", "legal"}}),
                    text_reply("", 10, 0), text_reply("都做完了")}}}}});
  ASSERT_TRUE(run(parent()));
  const std::string t = ticket();
  EXPECT_EQ(top("DelegationStarted")[0]["name"], kUnknownRoleTitle);
  // A second event here would mean that the inner call had started a delegation.
  EXPECT_EQ(top("DelegationStarted").size(), 1u);
  EXPECT_EQ(tool_result(t, "call_inner"), "工具执行失败: 未知工具: task");
  // The session keeps the slug just as the model gave it. Only the title falls back to the one for
  // unknown roles.
  EXPECT_EQ(one("SELECT agent_id FROM session WHERE id = '" + t + "'"), "tax-planner");
  // The child's last assistant message has no content: the placeholder, behind the title.
  EXPECT_EQ(tool_result(kSession, "call_task"), "【专业员工】的回复：\n（子 agent 未返回结果）");
  const json child_system = vendor_requests()[1]["body"]["messages"][0]["content"];
  EXPECT_NE(child_system.get<std::string>().find("你的岗位标识：tax-planner"), std::string::npos);
  // A slug without an entry gets no document-ability line, though the prompt still names the slug.
  EXPECT_EQ(child_system.get<std::string>().find("文档能力"), std::string::npos);
}

// Without a subagent_type the call fails while its arguments are read. The parent's turn still
// succeeds, because the failure is just a tool result for the model to read.
TEST_F(Delegation, BadArgumentsFailBeforeAnythingStarts) {
  start_vendor({{"replies", {{"*", {tool_reply("call_task", "task", {{"description", "只有描述"}}), text_reply("好")}}}}});
  ASSERT_TRUE(run(parent()));
  EXPECT_EQ(tool_result(kSession, "call_task"), "子 agent 执行失败: task 参数解析失败: missing field `subagent_type`");
  EXPECT_TRUE(top("DelegationStarted").empty());
  EXPECT_TRUE(wrapped().empty());
  // The session row is the first lasting trace of a child, so a count of 0 shows that the failure
  // came before it.
  EXPECT_EQ(one("SELECT COUNT(*) FROM session WHERE parent_id IS NOT NULL"), "0");
}

TEST_F(Delegation, ATimedOutChildGivesItsPartialOutput) {
  // Long enough for the child to finish its first round with the read call, short enough to cut
  // off the hanging second one. The result text still says 600s, as its wording does not follow
  // the shortened limit.
  timings_.subagent = 1500ms;
  start_vendor({{"replies",
                 {{"*",
                   {task_call("legal"), tool_reply("call_read", "read", {{"path", "none.txt"}}, "合同第一条有风险"),
                    hang(), text_reply("先这样")}}}}});
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(parent()));
  // A generous bound: it only has to show that the parent did not wait for the hanging reply to
  // end.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_EQ(tool_result(kSession, "call_task"), "[法务 执行超时（600s）已中止，以下是其部分产出：\n合同第一条有风险]");
  const auto finished = top("DelegationFinished")[0];
  EXPECT_EQ(finished["status"], "timeout");
  EXPECT_EQ(finished["summary"], "合同第一条有风险");
  EXPECT_EQ(finished["cost"], 0.0);  // no TurnComplete came from the child
  // Nothing of the given-up child reaches the page after its end.
  const auto types = channel_->types();
  const auto finished_at = std::find(types.begin(), types.end(), "DelegationFinished") - types.begin();
  for (auto i = finished_at; i < static_cast<long>(types.size()); ++i) EXPECT_NE(types[i], "SubAgentEvent");
  // The child's one completed try is rolled up.
  EXPECT_EQ(one("SELECT input_tokens FROM model_usage WHERE finish_reason = 'subagent_rollup'"), "50");
}

// A deeper request stretches the limit by half, here from 1000 to 1500 ms, the same ratio as 600s
// to 900s in the texts. The child's only output is three spaces, which must count as no output and
// lead to the other wording.
TEST_F(Delegation, ADeeperChildGetsNineHundredSecondsAndBlankOutputIsNone) {
  timings_.subagent = 1000ms;  // 1.5 s when deeper
  start_vendor({{"replies",
                 {{"*", {task_call("cpa"), tool_reply("call_read", "read", {{"path", "none.txt"}}, "   "), hang(),
                         text_reply("先这样")}}}}});
  auto r = parent();
  r.deeper = true;
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(r));
  // The lower bound is what proves the longer limit: with the plain one the turn could be over
  // after about a second.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 1500ms);
  EXPECT_EQ(tool_result(kSession, "call_task"), "[注册会计 执行超时（900s），已中止。可拆分成更小的子任务重试。]");
  EXPECT_EQ(top("DelegationFinished")[0]["summary"], "（无部分产出）");
}

// The 400 goes to the child's model call, the second in the list. The parent's turn carries on
// with the third reply and succeeds.
TEST_F(Delegation, AFailedChildTurnReportsItsErrorAndRollsUpNothing) {
  start_vendor({{"replies",
                 {{"*", {task_call("hr"), {{"status", 400}, {"body", {{"error", {{"message", "bad request"}}}}}},
                         text_reply("好的")}}}}});
  ASSERT_TRUE(run(parent()));
  const std::string result = tool_result(kSession, "call_task");
  // The model reads the role's title in brackets before the error, while the page's summary starts
  // with the failure itself, since its event belongs to a named delegation already.
  EXPECT_TRUE(result.starts_with("[人事 执行失败: ")) << result;
  const auto finished = top("DelegationFinished")[0];
  EXPECT_EQ(finished["status"], "failed");
  EXPECT_TRUE(finished["summary"].get<std::string>().starts_with("执行失败: ")) << finished;
  EXPECT_EQ(finished["tokens"], 0);
  EXPECT_EQ(one("SELECT COUNT(*) FROM model_usage WHERE finish_reason = 'subagent_rollup'"), "0");
}

// Two questions are expected, first for the "task" call and then for the child's command. Both
// have to be held under the parent's session and appear unwrapped in its stream, where the page
// answers its own questions.
TEST_F(Delegation, AChildInAskModeAsksThroughItsParent) {
  start_vendor({{"replies",
                 {{"*", {task_call("doc-maker"), tool_reply("call_mkdir", "bash", {{"command", "mkdir made_by_child"}}),
                         text_reply("目录已建好"), text_reply("好了")}}}}});
  answer_questions("once");
  auto r = parent();
  r.permission_mode = "ask";
  ASSERT_TRUE(run(r));
  // The directory is in the parent's work directory, which shows that the child ran there and that
  // its command really went ahead after the answer.
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(work_dir_) / "made_by_child"));
  // Both questions (the parent's "task" and the child's command) were the parent's own.
  EXPECT_EQ(asked_, (std::vector<std::pair<std::string, std::string>>{{"task", kSession}, {"bash", kSession}}));
  for (const auto& w : wrapped()) EXPECT_NE(w["event"]["type"], "PermissionAsk");
  EXPECT_EQ(top("PermissionAsk").size(), 2u);
  EXPECT_EQ(tool_result(kSession, "call_task"), "【文档制作专员】的回复：\n目录已建好");
}

TEST_F(Delegation, AChildInAskModeIsRefusedWhenTheUserSaysNo) {
  start_vendor({{"replies",
                 {{"*", {task_call("doc-maker"), tool_reply("call_mkdir", "bash", {{"command", "mkdir refused_dir"}}),
                         text_reply("没能建目录"), text_reply("好了")}}}}});
  // Unlike answer_questions, this hook answers by tool: "once" for "task", since a refusal there
  // would keep the child from starting, and "reject" for the rest.
  channel_->set_hook([this](const json& e) {
    if (e["type"] != "PermissionAsk") return;
    const json ask = json::parse(e["data"]["content"].get<std::string>());
    auto pending = state_->pending_permissions->lock();
    auto it = pending->find(ask["requestId"].get<std::string>());
    if (it == pending->end()) return;
    (void)it->second.reply_sender.send(ask["permission"] == "task" ? "once" : "reject");
    pending->erase(it);
  });
  auto r = parent();
  r.permission_mode = "ask";
  ASSERT_TRUE(run(r));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(work_dir_) / "refused_dir"));
  // The refusal is stored in the child's session, because it was the child's model that made the
  // call. Looking under the parent's session would find nothing.
  EXPECT_EQ(tool_result(ticket(), "call_mkdir"), "用户拒绝了此操作");
}

// The parent's message approves the plan, so plan mode no longer blocks commands in this run. The
// child is sent only the task's description, which contains no approval, so its permission to run
// mkdir can come from the parent alone.
TEST_F(Delegation, AChildGoesByItsParentsPlanApproval) {
  start_vendor({{"replies",
                 {{"*", {task_call("software-dev"), tool_reply("call_mkdir", "bash", {{"command", "mkdir approved_dir"}}),
                         text_reply("建好了"), text_reply("好了")}}}}});
  auto r = parent("批准，按方案执行");
  r.permission_mode = "plan";
  ASSERT_TRUE(run(r));
  EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(work_dir_) / "approved_dir"));
  // The child armed no approval of its own.
  state_->plan_approvals.with([&](auto& map) { EXPECT_FALSE(map.contains(ticket())); });
}

// The parameter picks the kind of silence: true for a stream that hangs, false for a call without
// even headers.
class DelegationStop : public Delegation, public ::testing::WithParamInterface<bool> {};

// The child's model call either streams and hangs, or has had no answer at all yet.
TEST_P(DelegationStop, StoppingTheParentStopsTheChild) {
  start_vendor({{"replies", {{"*", {task_call("sales"), GetParam() ? hang() : no_answer(), text_reply("不该到这里")}}}}});
  // The user stops the run while the child's model call hangs.
  std::jthread stopper;
  // ModelRouted, relayed from the child, marks the moment when its model call is due. The stop
  // runs on its own thread so that the hook returns at once and does not hold up the events it is
  // called from.
  channel_->set_hook([this, &stopper](const json& e) {
    if (e["type"] != "SubAgentEvent" || e["data"]["event"]["type"] != "ModelRouted") return;
    stopper = std::jthread([this] {
      std::this_thread::sleep_for(300ms);
      // The delay lets the child's call get under way. The token is looked up by the parent's
      // session, so the child can stop only if the parent's stop is passed on to it.
      state_->cancel_tokens.with([&](auto& tokens) {
        if (auto it = tokens.find(kSession); it != tokens.end()) it->second.fire();
      });
    });
  });
  const auto begun = std::chrono::steady_clock::now();
  (void)run(parent());
  // If the hook never saw ModelRouted, stopper holds no thread and join throws, so the test cannot
  // pass without a stop.
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
  ASSERT_EQ(top("DelegationFinished").size(), 1u);
  EXPECT_EQ(one("SELECT status FROM turn_usage WHERE session_id = '" + ticket() + "'"), "cancelled");
  EXPECT_EQ(vendor_requests().size(), 2u);  // the parent made no further model call
  // The child's thread has ended too (nothing waits out the vendor's silence).
  const auto joined = std::chrono::steady_clock::now();
  // Timed apart from the run, because the run may return while the child's thread still sits in
  // its request.
  state_->turn_threads->join_all();
  EXPECT_LT(std::chrono::steady_clock::now() - joined, 2s);
}

INSTANTIATE_TEST_SUITE_P(ChildModelCall, DelegationStop, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Streaming" : "BeforeHeaders"; });

}  // namespace
}  // namespace orv::subagent
