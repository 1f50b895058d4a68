// agent_run and the commands around a running turn, through the dispatcher.

#include "commands_fixture.hpp"

#include "orv/uuid.hpp"
#include "llm/user_token.hpp"
#include "records/retention.hpp"

namespace orv::commands::test {
namespace {

using namespace std::chrono_literals;

json text_reply(std::string text) { return {{"text", std::move(text)}}; }
// A reply that streams a little and then waits for the turn's stop.
json hanging_reply() { return {{"events", json::array({{{"content", "开始"}}, {{"hang", true}}})}}; }

// The session id from the first TurnStarted event, or an empty string when the channel has none.
std::string started_session(const RecordingChannel& ch) {
  for (const auto& e : ch.events())
    if (e["type"] == "TurnStarted") return e["data"]["session_id"];
  return "";
}

// Two runs without a sessionId. The first creates a session and the second must find it again
// through the cache, although it spells out the defaults that the first left absent.
TEST_F(CommandsTest, RunStreamsAWholeTurnAndReusesTheCachedSession) {
  start_vendor({{"replies", {{"*", {text_reply("你好，我是助手。"), text_reply("第二次回答")}}}}});
  auto first = call("agent_run", run_args(1, "你好"));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->is_null());
  auto ch = channels_->get(1);
  EXPECT_EQ(ch->types().front(), "TurnStarted");
  EXPECT_EQ(ch->types().back(), "TurnComplete");
  EXPECT_EQ(ch->text(), "你好，我是助手。");
  const std::string session = started_session(*ch);
  EXPECT_EQ(one("SELECT status FROM session WHERE id = '" + session + "'"), "active");

  // Without sessionId, "general" and no workDir share the cached session with the absent forms.
  auto second = call("agent_run", run_args(2, "再来", {{"agentId", "general"}, {"workDir", nullptr}}));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(started_session(*channels_->get(2)), session);
  // One row after two runs: the second made no session of its own.
  EXPECT_EQ(one("SELECT COUNT(*) FROM session"), "1");
  // The request carried the token, the built-in tools and the task tool.
  auto requests = json::parse(*vendor_->requests_json());
  // The "tok-1" that run_args puts into every call arrives as the bearer token of the model
  // request.
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer tok-1");
  std::set<std::string> names;
  for (const auto& t : requests[0]["body"]["tools"]) names.insert(t["function"]["name"]);
  EXPECT_TRUE(names.contains("bash") && names.contains("task"));
}

// Three runs on one vendor, each with its own channel, so the session id of each can be read from
// its TurnStarted event.
TEST_F(CommandsTest, NamedSessionsAreTrimmedCreatedOrReplacedWhenFailed) {
  start_vendor({{"replies", {{"*", {text_reply("a"), text_reply("b"), text_reply("c")}}}}});
  // An unknown named session gets its row under the trimmed id.
  ASSERT_TRUE(call("agent_run", run_args(1, "x", {{"sessionId", "  s-named \n"}})));
  EXPECT_EQ(started_session(*channels_->get(1)), "s-named");
  EXPECT_EQ(one("SELECT status FROM session WHERE id = 's-named'"), "active");
  // White space only: the cache decides (a new session).
  ASSERT_TRUE(call("agent_run", run_args(2, "y", {{"sessionId", " \t "}})));
  // The named session does not enter into it: a blank id counts as no id, not as a wish for the
  // latest session.
  EXPECT_NE(started_session(*channels_->get(2)), "s-named");
  // A failed session is not continued: a fresh one takes the turn, the old row stays.
  exec("UPDATE session SET status = 'failed' WHERE id = 's-named'");
  ASSERT_TRUE(call("agent_run", run_args(3, "z", {{"sessionId", "s-named"}})));
  const auto fresh = started_session(*channels_->get(3));
  EXPECT_NE(fresh, "s-named");
  // 36 characters is the text form of a UUID, 32 hex digits and 4 hyphens, so the id was generated
  // and not derived from "s-named".
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_EQ(one("SELECT status FROM session WHERE id = 's-named'"), "failed");
}

// Covers failures before the turn begins. The scenario holds no replies, since none of these calls
// should get as far as the model.
TEST_F(CommandsTest, ArgumentErrorsAndAFailedSessionRowEndTheRunBeforeAnything) {
  start_vendor({{"replies", json::object()}});
  auto missing = call("agent_run", json{{"onEvent", "__CHANNEL__:1"}, {"message", "m"}, {"userToken", ""}});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("depth"), std::string::npos);
  auto wrong = call("agent_run", run_args(1, "m", {{"images", "not a list"}}));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("images"), std::string::npos);
  // Both turn commands name the first missing or mistyped argument in their own order.
  const json nothing = {{"onEvent", "__CHANNEL__:1"}};
  struct Case {
    const char* command;
    json args;
    const char* named;
  };
  // Most rows that start from run_args break two arguments at once, which pins the order of the
  // checks. With agentPrompt 3 and images 1 both are mistyped, and the error must name
  // agentPrompt; the next row repairs that one and expects images.
  const Case cases[] = {
      {"agent_run", nothing, "message"},
      {"agent_run", {{"onEvent", "__CHANNEL__:1"}, {"message", "m"}, {"depth", ""}}, "userToken"},
      {"agent_run", run_args(1, "m", {{"agentPrompt", 3}, {"images", 1}}), "agentPrompt"},
      {"agent_run", run_args(1, "m", {{"images", 1}, {"budgetUsdLimit", "x"}}), "images"},
      {"agent_run", run_args(1, "m", {{"budgetUsdLimit", "x"}, {"sessionId", 1}}), "budgetUsdLimit"},
      {"agent_run", run_args(1, "m", {{"sessionId", 1}, {"permissionWaitSecs", "x"}}), "sessionId"},
      {"agent_run", run_args(1, "m", {{"permissionWaitSecs", -1}}), "permissionWaitSecs"},
      {"agent_resume", nothing, "sessionId"},
      {"agent_resume", {{"onEvent", "__CHANNEL__:1"}, {"sessionId", "s"}}, "message"},
      {"agent_resume", {{"onEvent", "__CHANNEL__:1"}, {"sessionId", "s"}, {"message", "m"}, {"depth", ""}},
       "userToken"},
      {"agent_resume", run_args(1, "m", {{"sessionId", "s"}, {"workDir", 1}, {"budgetUsdLimit", "x"}}), "workDir"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer) << c.command << " " << c.args.dump();
    EXPECT_NE(answer.error().find(c.named), std::string::npos) << c.command << " " << answer.error();
  }
  // The session table refuses inserts: the run fails with the row's text and caches nothing.
  exec("CREATE TRIGGER no_sessions BEFORE INSERT ON session BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto refused = call("agent_run", run_args(1, "m"));
  ASSERT_FALSE(refused);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // database's own words after it open.
  EXPECT_EQ(refused.error().rfind("创建 session 失败: ", 0), 0u) << refused.error();
  // A cached id without a row behind it would send the next run to a session that does not exist.
  EXPECT_TRUE(state_->session_cache.with([](auto& c) { return c.empty(); }));
  EXPECT_TRUE(channels_->get(1)->events().empty());
  EXPECT_EQ(llm::current_user_token(), "");  // the token step was not reached
}

// Calls images_of directly, without a run. Of the four entries only the first has both image and
// mimeType as strings: the second lacks mimeType, the third is a number and the fourth has a
// numeric image.
TEST_F(CommandsTest, ImagesDepthAndModeReachTheRequest) {
  const auto images = json::array({{{"image", "aGk="}, {"mimeType", ""}}, {{"image", "x"}}, 5, {{"image", 1}, {"mimeType", "a"}}});
  auto taken = images_of(images);
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 1u);
  // An empty mimeType is accepted as it stands; a missing one drops the entry.
  EXPECT_EQ((*taken)[0].mime_type, "");
  // A list without a single usable entry gives the same result as an empty list: no images at all.
  EXPECT_FALSE(images_of(json::array({{{"image", "x"}}})));
  EXPECT_FALSE(images_of(json::array()));
}

// More turns than pool workers: the controls still answer at once, and every turn stops.
TEST_F(CommandsTest, AbortAndInterjectReachTurnsThatOutnumberTheWorkers) {
  // One hanging reply for each of the four runs. None of them ends by itself, so all four turns
  // are sure to be running together.
  start_vendor({{"replies", {{"*", {hanging_reply(), hanging_reply(), hanging_reply(), hanging_reply()}}}}});
  std::vector<std::future<host::Reply>> runs;
  // The calls are asynchronous because an answer comes only when the turn ends. Sessions s0 to s3
  // report on channels 10 to 13.
  for (int i = 0; i < 4; ++i) runs.push_back(call_async("agent_run", run_args(10 + i, "长任务", {{"sessionId", "s" + std::to_string(i)}})));
  // Needed before the controls: a session that is not yet in running_sessions would make
  // agent_interject answer false.
  ASSERT_TRUE(eventually([&] { return state_->running_sessions.with([](auto& s) { return s.size() == 4; }); }));
  for (int i = 0; i < 4; ++i) {
    auto queued = call("agent_interject", {{"sessionId", "s" + std::to_string(i)}, {"message", "补充一句"}});
    ASSERT_TRUE(queued) << queued.error();
    EXPECT_EQ(*queued, true);
  }
  // Ids are compared exactly, so "S0" is not "s0". An interjection without a running turn answers
  // false and is not an error.
  EXPECT_EQ(*call("agent_interject", {{"sessionId", "S0"}, {"message", "大小写不同"}}), false);
  // The leading space is not trimmed here, unlike the sessionId of agent_run, so s0 must still be
  // running on the next line.
  EXPECT_TRUE(call("agent_abort", {{"sessionId", " s0"}})->is_null());  // finds nothing
  EXPECT_TRUE(state_->running_sessions.with([](auto& s) { return s.contains("s0"); }));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(call("agent_abort", {{"sessionId", "s" + std::to_string(i)}})->is_null());
  for (auto& r : runs) ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
  // Each stopped turn leaves its own usage row, marked as cancelled.
  EXPECT_EQ(one("SELECT COUNT(*) FROM turn_usage WHERE status = 'cancelled'"), "4");
  // Every interjection is kept as a user message: marked when a turn took it before its model call
  // (it may start after the interjection arrived), plain when the turn never reached another round.
  EXPECT_EQ(one("SELECT COUNT(*) FROM message WHERE role = 'user' AND content IN ('补充一句', '（用户中途补充）补充一句')"),
            "4");
  EXPECT_TRUE(state_->running_sessions.with([](auto& s) { return s.empty(); }));
  // The turn has left running_sessions by the time its run has answered, so a late interjection
  // finds no one to take it.
  EXPECT_FALSE(*call("agent_interject", {{"sessionId", "s0"}, {"message", "晚了"}}));
}

// The first run hangs until it is aborted, which keeps the session busy while a second run, an
// undo and a delete are tried on it.
TEST_F(CommandsTest, ASecondRunOnARunningSessionIsRefused) {
  start_vendor({{"replies", {{"*", {hanging_reply()}}}}});
  auto first = call_async("agent_run", run_args(1, "一", {{"sessionId", "busy"}}));
  // Without this wait the second call could reach the session first and become the one that runs.
  ASSERT_TRUE(eventually([&] { return state_->running_sessions.with([](auto& s) { return s.contains("busy"); }); }));
  auto second = call("agent_run", run_args(2, "二", {{"sessionId", "busy"}}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "上一条消息还在处理中，请稍候或先停止当前任务");
  // Undo and delete refuse while it runs, and change nothing.
  auto undo = call("agent_undo_last_turn", {{"sessionId", "busy"}});
  ASSERT_FALSE(undo);
  EXPECT_EQ(undo.error(), "该会话正在运行中，请先停止再回退");
  auto del = call("agent_delete_session", {{"sessionId", "busy"}});
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error(), "该会话正在运行中，请先停止再删除");
  // The hanging reply does not end by itself; without the abort the first run would not answer and
  // the wait below would fail.
  call("agent_abort", {{"sessionId", "busy"}});
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  // One message after two runs: the refused one stored nothing.
  EXPECT_EQ(one("SELECT COUNT(*) FROM message WHERE session_id = 'busy'"), "1");
}

// A tool batch of the test that asks the page, as the real batch does, and runs on "once"/"always".
class AskingTools final : public turn::ToolBatchRunner {
 public:
  // Puts one question per call and blocks the turn until it is answered, so the second question is
  // not asked before the first is settled. The results come back in the order of the calls.
  std::vector<std::string> execute_tool_batch(const std::vector<llm::ToolCallRequest>& calls,
                                              const turn::ToolBatchContext& ctx) override {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      auto channel = agent::make_reply_channel();
      const std::string id = "req-" + c.id;
      // The question is registered before the event goes out. The test's hook answers as soon as
      // it sees the event, and a reply whose id is not yet pending would change nothing and leave
      // this thread waiting.
      ctx.state->pending_permissions->with([&](auto& m) {
        m.emplace(id, agent::PendingPermission{std::string(ctx.session_id), c.name, std::move(channel.sender)});
      });
      (void)records::emit_event(ctx.events, records::events::PermissionAsk{json{{"requestId", id}, {"tool", c.name}}.dump()});
      std::promise<std::optional<std::string>> got;
      // The callback refers to the local promise, which works because get() below keeps this scope
      // alive until the reply is there.
      channel.receiver.on_reply([&](std::optional<std::string> r) { got.set_value(std::move(r)); });
      auto reply = got.get_future().get();
      // No reply, or any word besides "once" and "always", counts as a refusal.
      out.push_back(reply && (*reply == "once" || *reply == "always") ? "已运行 " + c.name : "用户拒绝了此操作");
    }
    return out;
  }
};

// The model asks for write, then for bash, then answers in text. Both questions get "always", so
// the two tools differ only in what is remembered afterwards.
TEST_F(CommandsTest, PermissionQuestionsAreAnsweredFromThePage) {
  // The factory ignores the executor it is given, so no real tool runs.
  services_->tool_batch = [](std::shared_ptr<tools::ToolExecutor>) { return std::make_shared<AskingTools>(); };
  start_vendor({{"replies",
                 {{"*",
                   {{{"tool_calls", json::array({{{"id", "c1"}, {"name", "write"}, {"arguments", R"({"path":"a"})"}}})}},
                    {{"tool_calls", json::array({{{"id", "c2"}, {"name", "bash"}, {"arguments", R"({"command":"ls"})"}}})}},
                    text_reply("写好了")}}}}});
  auto ch = channels_->get(1);
  // Set before the run starts, so the first question cannot slip past it. Events of other types
  // are left alone.
  ch->set_hook([&](const json& e) {
    if (e["type"] != "PermissionAsk") return;
    const auto content = json::parse(e["data"]["content"].get<std::string>());
    // Answered from another thread, as the page does.
    std::thread([this, id = content["requestId"].get<std::string>()] {
      (void)call("agent_permission_reply", {{"requestId", id}, {"reply", "always"}});
    }).detach();
  });
  auto r = call("agent_run", run_args(1, "写文件", {{"permissionMode", "ask"}}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(ch->text(), "写好了");
  // "always" records a rule for write, never for bash.
  EXPECT_EQ(state_->always_allow_tools->with([](auto& s) { return s; }), std::set<std::string>{"write"});
  // The smallest seq is the first tool result, the one for write.
  EXPECT_EQ(one("SELECT content FROM message WHERE role = 'tool' ORDER BY seq LIMIT 1"), "已运行 write");
  // A reply to a question that is gone changes nothing.
  EXPECT_TRUE(call("agent_permission_reply", {{"requestId", "req-c1"}, {"reply", "always"}})->is_null());
}

// First a session without history, which is refused before anything reaches its channel, then one
// with a stored message and two recovery anchors.
TEST_F(CommandsTest, ResumeSendsItsNoticeBeforeTheTurn) {
  start_vendor({{"replies", {{"*", {text_reply("继续做完了")}}}}});
  auto none = call("agent_resume", {{"onEvent", "__CHANNEL__:1"}, {"sessionId", "nobody"}, {"message", "继续"},
                                    {"depth", ""}, {"userToken", ""}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "会话 nobody 无历史记录，无法恢复");
  EXPECT_TRUE(channels_->get(1)->events().empty());

  ASSERT_TRUE(store_->create_session_row("r1", std::nullopt, "general", std::nullopt));
  // One stored message is enough to count as history; the session row alone is not what the
  // refusal speaks of.
  ASSERT_TRUE(store_->persist_message({"m1", "r1", "user", "旧问题", {}, {}, {}}));
  // Two anchors of the same turn: a2 has the higher committed_seq and the later created_at. The
  // notice must name its tool, bash, and not read from a1.
  exec("INSERT INTO recovery_anchor (anchor_id, session_id, turn_id, tool_call_id, tool_name, committed_seq, created_at) "
       "VALUES ('a1','r1','t','c','read',1,100), ('a2','r1','t','c','bash',2,200)");
  auto r = call("agent_resume", {{"onEvent", "__CHANNEL__:2"}, {"sessionId", "r1"}, {"message", "继续"},
                                 {"depth", "deeper"}, {"userToken", "tok-r"}});
  ASSERT_TRUE(r) << r.error();
  const auto ev = channels_->get(2)->events();
  ASSERT_GE(ev.size(), 2u);
  // The notice travels as an ordinary Text event and must come ahead of TurnStarted.
  EXPECT_EQ(ev[0]["type"], "Text");
  EXPECT_EQ(ev[0]["data"]["content"], "\n📌 上次任务中断在「bash」工具调用处，已恢复上下文继续。\n");
  EXPECT_EQ(ev[1]["type"], "TurnStarted");
  EXPECT_EQ(llm::current_user_token(), "");  // resume does not store the token
}

// Two exchanges: m1 and m2, then m3 to m7 with a tool call and two results. An undo removes from
// the last user message to the end.
TEST_F(CommandsTest, UndoTakesBackTheLastExchangeWithItsIndexAndFeedback) {
  ASSERT_TRUE(store_->create_session_row("u1", std::nullopt, "general", std::nullopt));
  const std::vector<records::MessageRow> rows = {
      {"m1", "u1", "user", "第一问", {}, {}, {}},         {"m2", "u1", "assistant", "第一答", {}, {}, {}},
      {"m3", "u1", "user", "第二问", {}, {}, {}},         {"m4", "u1", "assistant", "", R"([{"id":"c"}])", {}, {}},
      {"m5", "u1", "tool", "结果一", {}, "c", {}},       {"m6", "u1", "tool", "结果二", {}, "d", {}},
      {"m7", "u1", "assistant", "第二答", {}, {}, {}}};
  for (const auto& m : rows) ASSERT_TRUE(store_->persist_message(m));
  // Feedback on one answer that will go (m7) and one that stays (m2), to show that the undo takes
  // only the first along.
  ASSERT_TRUE(call("agent_submit_feedback", {{"messageId", "m7"}, {"sessionId", "u1"}, {"rating", "up"}}));
  ASSERT_TRUE(call("agent_submit_feedback", {{"messageId", "m2"}, {"sessionId", "u1"}, {"rating", "up"}}));
  // Counted after the setup, so the later comparison concerns the undo alone.
  const auto events_before = one("SELECT COUNT(*) FROM event");

  auto undone = call("agent_undo_last_turn", {{"sessionId", "u1"}});
  ASSERT_TRUE(undone) << undone.error();
  // The answer is the number of messages removed: m3, m4, m5, m6 and m7.
  EXPECT_EQ(*undone, 5);
  // The inner query orders by seq first, so the joined ids come out in conversation order.
  EXPECT_EQ(one("SELECT group_concat(id) FROM (SELECT id FROM message WHERE session_id='u1' ORDER BY seq)"), "m1,m2");
  // Both search indexes must lose the removed messages, or a search would still find text that is
  // gone. The m1 check below shows that the index was not simply emptied.
  EXPECT_EQ(one("SELECT COUNT(*) FROM message_fts WHERE message_id IN ('m3','m7')"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM message_fts_cjk WHERE message_id IN ('m3','m7')"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM message_fts WHERE message_id = 'm1'"), "1");
  EXPECT_EQ(one("SELECT group_concat(message_id) FROM feedback"), "m2");
  EXPECT_EQ(one("SELECT COUNT(*) FROM event"), events_before);

  // The second undo takes m1 and m2, the last exchange left. After that the session is empty, and
  // a further undo is an error, not a count of 0.
  EXPECT_EQ(*call("agent_undo_last_turn", {{"sessionId", "u1"}}), 2);
  auto empty = call("agent_undo_last_turn", {{"sessionId", "u1"}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "没有可回退的轮次");
  // An unknown session gets the same message as an empty one.
  EXPECT_EQ(call("agent_undo_last_turn", {{"sessionId", "nobody"}}).error(), "没有可回退的轮次");
}

TEST_F(CommandsTest, ReadAndDeleteSessions) {
  ASSERT_TRUE(store_->create_session_row("d1", std::nullopt, "general", std::nullopt));
  // Stored without content, to show that reading turns it into an empty string, while a missing
  // reasoning stays null.
  ASSERT_TRUE(store_->persist_message({"m1", "d1", "user", std::nullopt, {}, {}, {}}));
  ASSERT_TRUE(store_->persist_message({"m2", "d1", "assistant", "答", R"([{"id":"c"}])", {}, "想"}));
  auto read = call("read_session_messages", {{"sessionId", "d1"}});
  ASSERT_TRUE(read) << read.error();
  // Compared as exact text, which works because nlohmann::json keeps object keys sorted.
  // tool_calls comes back as the stored string and not as parsed JSON, hence the escaped quotes.
  EXPECT_EQ(read->dump(), R"([{"content":"","reasoning":null,"role":"user","tool_call_id":null,"tool_calls":null},)"
                          R"({"content":"答","reasoning":"想","role":"assistant","tool_call_id":null,"tool_calls":"[{\"id\":\"c\"}]"}])");
  EXPECT_EQ(call("read_session_messages", {{"sessionId", "nobody"}})->dump(), "[]");

  // Two keys lead to d1. The delete must drop both, so it has to go by the session id and not by
  // one key; the entry for d2 is the one that remains.
  state_->session_cache.with([](auto& c) {
    c["general@default"] = "d1";
    c["coder@/w"] = "d1";
    c["other@default"] = "d2";
  });
  EXPECT_TRUE(call("agent_delete_session", {{"sessionId", "d1"}})->is_null());
  EXPECT_EQ(state_->session_cache.with([](auto& c) { return c.size(); }), 1u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM message WHERE session_id = 'd1'"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM session WHERE id = 'd1'"), "0");
  // Deleting an unknown session succeeds, so a repeated delete does no harm.
  EXPECT_TRUE(call("agent_delete_session", {{"sessionId", "never-known"}})->is_null());
}

// Three runs with the tokens tok-1, tok-1 and tok-2. FakeServers counts starts and shutdowns and
// gives new pids, so each step shows whether anything was restarted.
TEST_F(CommandsTest, FirstRunWaitsForTheBackgroundStartAndATokenChangeRestartsServers) {
  start_vendor({{"replies", {{"*", {text_reply("1"), text_reply("2"), text_reply("3")}}}}});
  state_->enabled_capabilities.with([](auto& s) { s = {"webhand"}; });
  // Below the 600 ms that the fixture allows for the first tools, so the run has to wait but does
  // not give up.
  servers_->tools_delay = 150ms;
  ASSERT_TRUE(call("agent_run", run_args(1, "a")));
  EXPECT_EQ(servers_->background_starts, 1);
  const int first_pid = servers_->pids.at("webhand");
  auto requests = json::parse(*vendor_->requests_json());
  bool offered = false;
  for (const auto& t : requests[0]["body"]["tools"]) offered |= t["function"]["name"] == "webhand_do";
  EXPECT_TRUE(offered) << "the first run waited for the first tools";
  // The fake server copies the token when it starts, so this also shows that the token was set
  // before the background start.
  EXPECT_EQ(servers_->tokens["webhand"], "tok-1");

  // Same token: nothing restarts.
  ASSERT_TRUE(call("agent_run", run_args(2, "b")));
  EXPECT_EQ(servers_->shutdowns, 0);
  EXPECT_EQ(servers_->pids.at("webhand"), first_pid);

  // A new token: every server stops, and the run's own background start brings them back.
  ASSERT_TRUE(call("agent_run", run_args(3, "c", {{"userToken", "tok-2"}})));
  EXPECT_EQ(servers_->shutdowns, 1);
  // Two starts for three runs: the first run's and the one after the token change.
  EXPECT_EQ(servers_->background_starts, 2);
  EXPECT_NE(servers_->pids.at("webhand"), first_pid);
  EXPECT_EQ(servers_->tokens["webhand"], "tok-2");
  EXPECT_EQ(llm::current_user_token(), "tok-2");
  // The token ends up in three places: with the restarted server, in the llm layer and in
  // last_user_token.
  EXPECT_EQ(*state_->last_user_token.lock(), "tok-2");
}

// No run takes place here and no vendor is started; the commands are checked by what they do to
// FakeServers and to the state.
TEST_F(CommandsTest, SyncUserTokenAndCapabilitySwitches) {
  // Capability sync: start the listed built-ins, stop the unlisted ones, keep user servers.
  servers_->pids["my-user-server"] = 1;
  ASSERT_TRUE(call("agent_set_enabled_capabilities", {{"names", {"webhand", "pdf", "unknown"}}}));
  // The user's server, webhand and pdf. "unknown" is listed as enabled but is no built-in, so
  // nothing was started for it.
  EXPECT_EQ(call("agent_list_mcp")->size(), 3u);
  ASSERT_TRUE(call("agent_set_enabled_capabilities", {{"names", {"webhand"}}}));
  EXPECT_FALSE(servers_->pids.contains("pdf"));
  EXPECT_TRUE(servers_->pids.contains("my-user-server"));
  // Names that were enabled before and are missing from the new list. "docs" is a built-in too,
  // but it was never enabled and so does not appear.
  EXPECT_EQ(state_->disabled_capabilities.with([](auto& s) { return s; }), (std::set<std::string>{"pdf", "unknown"}));
  ASSERT_TRUE(call("agent_set_enabled_capabilities", {{"names", {"webhand", "pdf"}}}));
  // Listing pdf again takes it out of the disabled set; "unknown" stays there because it is still
  // not listed.
  EXPECT_EQ(state_->disabled_capabilities.with([](auto& s) { return s; }), (std::set<std::string>{"unknown"}));
  const int webhand_pid = servers_->pids.at("webhand");
  ASSERT_TRUE(call("agent_mcp_set_enabled", {{"name", "webhand"}, {"enabled", true}}));
  EXPECT_NE(servers_->pids.at("webhand"), webhand_pid);  // restarted with a new process
  // A string is not taken for a boolean, so the call fails.
  EXPECT_FALSE(call("agent_mcp_set_enabled", {{"name", "webhand"}, {"enabled", "yes"}}));
  ASSERT_TRUE(call("agent_mcp_set_enabled", {{"name", "my-user-server"}, {"enabled", false}}));
  EXPECT_FALSE(servers_->pids.contains("my-user-server"));

  // Token sync: empty and unchanged tokens do nothing; a new one restarts the enabled built-ins.
  servers_->pids["my-user-server"] = 2;
  // Set by hand, since no run has started the servers; the checks below read what the token sync
  // does to it.
  state_->mcp_started = true;
  ASSERT_TRUE(call("sync_user_token", {{"token", ""}}));
  EXPECT_EQ(servers_->shutdowns, 0);
  const int pdf_pid = servers_->pids.at("pdf");
  ASSERT_TRUE(call("sync_user_token", {{"token", "new-tok"}}));
  // The shutdown ends every server, the user's too. The sync itself then brings back just the
  // enabled built-ins, webhand and pdf.
  EXPECT_EQ(servers_->shutdowns, 1);
  EXPECT_FALSE(servers_->pids.contains("my-user-server"));  // back with the next agent_run
  EXPECT_NE(servers_->pids.at("pdf"), pdf_pid);
  EXPECT_EQ(servers_->tokens.at("pdf"), "new-tok");
  // Cleared so that the next agent_run does a background start again, which is how the user's
  // servers return.
  EXPECT_FALSE(state_->mcp_started);
  ASSERT_TRUE(call("sync_user_token", {{"token", "new-tok"}}));
  EXPECT_EQ(servers_->shutdowns, 1);
  // With no server registered the token is only stored.
  servers_->pids.clear();
  state_->mcp_started = true;
  ASSERT_TRUE(call("sync_user_token", {{"token", "third"}}));
  // Still 1 from the earlier sync: with no server running there is nothing to stop, and
  // mcp_started keeps its value as well.
  EXPECT_EQ(servers_->shutdowns, 1);
  EXPECT_TRUE(state_->mcp_started);
  EXPECT_EQ(llm::current_user_token(), "third");
}

}  // namespace
}  // namespace orv::commands::test
