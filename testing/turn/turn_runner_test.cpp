// The turn under a limit: giving up, the gate of a given-up turn, the non-blocking submission,
// and the faults of the runner's own thread and of exceptions leaving a turn.

#include <atomic>
#include <future>
#include <thread>

#include "turn/limited_run.hpp"
#include "turn_fixture.hpp"

using namespace orv::turn;
using namespace orv::turn::test_support;
using std::chrono::milliseconds;

namespace {

// Mimics a system that has run out of threads: the spawner throws std::system_error before any
// std::thread exists, so the work handed to it never runs.
std::shared_ptr<orv::agent::TurnThreads> failing_threads() {
  return std::make_shared<orv::agent::TurnThreads>([](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
  });
}

}  // namespace

TEST(LimitedRun, AWorkThatEndsInTimeKeepsItsOutcome) {
  orv::agent::TurnThreads threads;
  TurnLimit limit{milliseconds(5000), std::make_shared<TurnGate>(), {}};
  // The optional and the outcome inside it say different things: an empty optional means the limit
  // was hit, while a failed outcome is still an answer that came in time. This work fails at once,
  // so the optional must be filled and carry the error unchanged.
  auto got = run_under_limit(threads, limit, [] { return orv::agent::TurnOutcome(orv::fail(std::string("坏"))); });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error(), "坏");
  // Ending in time must leave the gate open and the token unfired; the next test checks the
  // opposite for a run that is given up.
  EXPECT_TRUE(limit.gate->live());
  EXPECT_FALSE(limit.cancel.fired());
  // The count is read after the join, so a worker that is still winding down cannot make it
  // nonzero.
  threads.join_all();
  EXPECT_EQ(threads.running(), 0u);
}

TEST(LimitedRun, TheLimitShutsTheGateFiresTheTokenAndKeepsTheThread) {
  orv::agent::TurnThreads threads;
  TurnLimit limit{milliseconds(50), std::make_shared<TurnGate>(), {}};
  std::atomic<bool> landed_late{false};
  // Gate and token are captured by value, and the copied token must still see the firing of the
  // original or the loop below would never end. landed_late is captured by reference, which holds
  // because join_all runs before it goes out of scope.
  auto got = run_under_limit(threads, limit, [&, gate = limit.gate, token = limit.cancel] {
    while (!token.fired()) std::this_thread::sleep_for(milliseconds(1));
    // This extra time keeps the worker alive while the test's thread checks running() == 1; if the
    // worker stopped with the token, that check would be a race.
    std::this_thread::sleep_for(milliseconds(50));  // ignores the stop for a while
    // The gate is already shut here, so run_if_live has to drop the callable and landed_late stays
    // false.
    gate->run_if_live([&] { landed_late = true; });
    return orv::agent::TurnOutcome{};
  });
  EXPECT_FALSE(got);
  EXPECT_FALSE(limit.gate->live());
  EXPECT_TRUE(limit.cancel.fired());
  EXPECT_EQ(threads.running(), 1u);  // the given-up thread is kept, not detached
  // Until the join returns, the worker may not have reached its run_if_live call, so checking the
  // flag earlier would prove nothing.
  threads.join_all();
  EXPECT_FALSE(landed_late);
}

TEST(LimitedRun, AnExceptionBecomesTheInternalErrorOutcome) {
  orv::agent::TurnThreads threads;
  TurnLimit limit{milliseconds(5000), std::make_shared<TurnGate>(), {}};
  // The return type is spelled out because a lambda that only throws would be deduced as returning
  // void. The resulting error is a fixed prefix followed by the exception's what().
  auto got = run_under_limit(threads, limit, []() -> orv::agent::TurnOutcome { throw std::runtime_error("炸了"); });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->error(), "turn 内部错误: 炸了");
}

TEST(LimitedRun, AnInnerGateShutsWithItsOuterOne) {
  auto outer = std::make_shared<TurnGate>();
  TurnGate inner(outer);
  int steps = 0;
  EXPECT_TRUE(inner.run_if_live([&] { ++steps; }));
  // Only the outer gate is given up, yet the inner one must refuse too. The first step ran while
  // both were open, so the count stops at 1.
  outer->give_up();
  EXPECT_FALSE(inner.live());
  EXPECT_FALSE(inner.run_if_live([&] { ++steps; }));
  EXPECT_EQ(steps, 1);
}

TEST(LimitedRun, StartUnderLimitReturnsAtOnceAndReportsTheEnd) {
  auto threads = std::make_shared<orv::agent::TurnThreads>();
  std::promise<void> release;
  std::promise<std::optional<orv::agent::TurnOutcome>> ended;
  // The work waits on a shared future, so the end callback cannot report a finished outcome before
  // release is set. Sharing it also keeps the lambda copyable, which a plain std::future capture
  // would not.
  start_under_limit(threads, {milliseconds(5000), std::make_shared<TurnGate>(), {}},
                    [gate = release.get_future().share()] {
                      gate.wait();
                      return orv::agent::TurnOutcome{};
                    },
                    [&](std::optional<orv::agent::TurnOutcome> o) { ended.set_value(std::move(o)); });
  auto f = ended.get_future();
  // A timeout here shows that the call returned while the work was still blocked. The work is let
  // go only on the next line.
  EXPECT_EQ(f.wait_for(milliseconds(50)), std::future_status::timeout);
  release.set_value();
  auto got = f.get();
  ASSERT_TRUE(got);
  // The line above checks that the optional is filled, so the limit was not hit; this one checks
  // that the outcome inside is a success.
  EXPECT_TRUE(*got);
  threads->join_all();
}

// A send that was checked before the turn was given up lands before submission's Error, never
// after it, and nothing of the given-up turn lands afterwards.
TEST_F(TurnTest, NothingOfAGivenUpTurnLandsAfterItsError) {
  // One reply carries both text and a tool call, so the turn has something to stream before the
  // tool batch. The second scripted reply must never be asked for, which the request count of 1
  // confirms at the end.
  json talk_then_call = reply_tool("c1", "slow");
  talk_then_call["text"] = "先说一句";
  start_vendor({{"replies", {{"*", {talk_then_call, reply_text("不该出现")}}}}});
  timings_.force_idle = milliseconds(300);
  std::atomic<bool> first_text{true};
  // exchange(false) makes only the first Text event sleep. With the limit at 300 ms and the sleep
  // at 500 ms, the turn is given up while that send is still in progress.
  channel_->set_before([&](const json& e) {
    // The first streamed text is held up inside its send until after the limit.
    if (e["type"] == "Text" && first_text.exchange(false)) std::this_thread::sleep_for(milliseconds(500));
  });
  tools_->reply = [&](const auto& calls, const ToolBatchContext& ctx) {
    // A tool that ignores its stop signal and finishes long after the limit.
    while (!ctx.cancel.fired()) std::this_thread::sleep_for(milliseconds(5));
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_FALSE(ctx.live());
    bool wrote = false;
    // Both halves of the refusal matter: run_if_live returns false, and the callable is not
    // invoked.
    EXPECT_FALSE(ctx.gate->run_if_live([&] { wrote = true; }));
    EXPECT_FALSE(wrote);
    return std::vector<std::string>(calls.size(), "迟到的结果");
  };
  auto outcome = submit(request("你好"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "forceIdle: turn 超时未退出，已强制停止");
  // Events and rows are read only after the given-up thread has ended; otherwise a late write
  // could arrive after the checks and go unnoticed.
  state_->turn_threads->join_all();
  const auto ev = channel_->events();
  ASSERT_GE(ev.size(), 2u);
  // The held-up Text must come before these two events. As the thread is already joined, finding
  // them in the last two places proves that nothing followed the error.
  EXPECT_EQ(ev[ev.size() - 2]["data"]["message"], "任务超时未响应，已强制停止");
  EXPECT_EQ(ev.back()["data"]["message"], "forceIdle: turn 超时未退出，已强制停止");
  EXPECT_EQ(one("SELECT COUNT(*) FROM message WHERE role = 'tool'"), "0");
  // Joining the columns checks both with one query; in SQL a NULL in either makes the whole value
  // NULL, which would not match.
  EXPECT_EQ(one("SELECT status || '/' || error_type FROM turn_usage"), "cancelled/force_idle");
  EXPECT_EQ(vendor_requests().size(), 1u);
}

TEST_F(TurnTest, AGivenUpTurnDoesNotDisturbTheSessionsNextTurn) {
  // Replies are used in order: the first goes to the first turn, the second to the second turn.
  // The third would be used only if the released first turn went on to call the model again.
  start_vendor({{"replies", {{"*", {reply_tool("c1", "slow"), reply_text("第二轮的回答"), reply_text("不该出现")}}}}});
  timings_.force_idle = milliseconds(200);
  std::promise<void> release;
  auto released = release.get_future().share();
  // The tool ignores its context and blocks until released, so the first turn cannot end by itself
  // and runs into the 200 ms limit.
  tools_->reply = [&, released](const auto& calls, const ToolBatchContext&) {
    released.wait();
    return std::vector<std::string>(calls.size(), "迟到的结果");
  };
  auto first = submit(request("第一条"));
  ASSERT_FALSE(first);
  tools_->reply = nullptr;
  auto second = std::make_shared<RecordingChannel>();
  // The second turn gets a long limit so that it ends by finishing while the first turn's thread
  // is still stuck in its tool.
  timings_.force_idle = milliseconds(10000);
  ASSERT_TRUE(submit(request("第二条"), second));
  // The old tool is released only once the second turn is over, so its late result meets a session
  // that has moved on. The join then lets that thread run out before the rows are counted.
  release.set_value();
  state_->turn_threads->join_all();
  EXPECT_EQ(one("SELECT COUNT(*) FROM message WHERE role = 'tool'"), "0");
  EXPECT_EQ(one("SELECT group_concat(content, '|') FROM message WHERE role = 'assistant'"), "第二轮的回答");
  EXPECT_EQ(second->types().back(), "TurnComplete");
}

TEST_F(TurnTest, ATurnWhoseThreadCannotStartLeavesTheSessionFree) {
  start_vendor({{"replies", {{"*", {reply_text("好的"), reply_text("好的")}}}}});
  auto working = state_->turn_threads;
  state_->turn_threads = failing_threads();
  auto outcome = submit(request("一"));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("turn 内部错误: ")) << outcome.error();
  // Both maps must be empty after a failed start; an entry left in running_sessions could make the
  // session's next message be refused as busy.
  EXPECT_TRUE(state_->running_sessions.with([](auto& s) { return s.empty(); }));
  EXPECT_TRUE(state_->cancel_tokens.with([](auto& t) { return t.empty(); }));
  EXPECT_EQ(channel_->events().back()["data"]["recoverable"], false);

  // start_turn reports a failed start through its return value, so the end callback must not be
  // called as well; ADD_FAILURE catches that.
  auto refused = start_turn(request("二"), {}, deps(), [](orv::agent::TurnOutcome) { ADD_FAILURE() << "not started"; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("turn 内部错误: "));
  EXPECT_TRUE(state_->running_sessions.with([](auto& s) { return s.empty(); }));

  state_->turn_threads = working;
  // The same session accepts a turn once threads can start again, so the two failures left nothing
  // behind that blocks it.
  EXPECT_TRUE(submit(request("三")));
}

TEST_F(TurnTest, StartTurnAdmitsAtOnceAndReportsTheOutcomeLater) {
  // The 600 ms pause between the two chunks keeps the turn running long enough for the busy check
  // and the stop in mid-answer.
  const json slow = {{"events", json::array({{{"content", "慢"}}, {{"sleep_ms", 600}}, {{"content", "完"}}})}};
  start_vendor({{"replies", {{"*", {slow}}}}});
  std::promise<orv::agent::TurnOutcome> ended;
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(start_turn(request("第一条"), {}, deps(), [&](orv::agent::TurnOutcome o) { ended.set_value(std::move(o)); }));
  // 300 ms is half the scripted pause, so a call that waited for the whole answer could not pass.
  EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(300));
  // Admitted before the call returned: a second message is refused at once.
  auto other = std::make_shared<RecordingChannel>();
  // The refused message gets its own channel, so its single event can be counted apart from those
  // of the running turn.
  auto busy = start_turn(request("第二条"), {}, deps(other), [](orv::agent::TurnOutcome) { ADD_FAILURE(); });
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), kSessionBusy);
  ASSERT_EQ(other->events().size(), 1u);
  // agent_abort's path: the stored token stops the turn while its answer streams.
  while (channel_->text().empty()) std::this_thread::sleep_for(milliseconds(5));
  // at() throws when the session has no entry, so this also checks that the turn stored its token.
  // The loop above waits for the first text, which puts the stop inside the stream.
  state_->cancel_tokens.with([&](auto& t) { t.at(kSession).fire(); });
  auto outcome = ended.get_future().get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "用户已停止");
  EXPECT_TRUE(state_->running_sessions.with([](auto& s) { return s.empty(); }));
}

// An exception leaving the turn (a throwing tool runner, bad_alloc) closes its rows.
TEST_F(TurnTest, AnExceptionClosesTheTurnAndTryRowsAsErrors) {
  struct Case {
    const char* name;
    bool throw_in_stream;
  };
  for (const Case c : {Case{"tool runner", false}, Case{"event send during the stream", true}}) {
    SCOPED_TRACE(c.name);
    start_vendor({{"replies", {{"*", {reply_tool("c1", "t"), reply_text("完")}}}}});
    channel_ = std::make_shared<RecordingChannel>();
    // The rows of the previous round are deleted so that the single-value queries below see only
    // this round's turn.
    ASSERT_TRUE(store_->locked([](orv::records::sql::Database& db) -> orv::Result<void> {
      return db.exec("DELETE FROM turn_usage; DELETE FROM model_usage;");
    }));
    if (c.throw_in_stream) {
      tools_->reply = nullptr;
      // The exception leaves through the channel's send, in the middle of a model call, and not
      // through the tool runner.
      channel_->set_before([](const json& e) {
        if (e["type"] == "Text") throw std::bad_alloc();
      });
      start_vendor({{"replies", {{"*", {reply_text("一段回答")}}}}});
    } else {
      tools_->reply = [](const auto&, const ToolBatchContext&) -> std::vector<std::string> {
        throw std::runtime_error("工具崩了");
      };
    }
    auto outcome = submit(request("你好"));
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("turn 内部错误: ")) << outcome.error();
    EXPECT_EQ(one("SELECT status || '/' || error_type FROM turn_usage"), "error/internal_error");
    EXPECT_EQ(one("SELECT COUNT(*) FROM model_usage WHERE status = 'running'"), "0");
    // In the tool case the model had already answered when the exception was thrown, so its row
    // need only not be left running. In the stream case the model call itself was cut off and its
    // row must carry the error.
    if (c.throw_in_stream) {
      EXPECT_EQ(one("SELECT status || '/' || error_type FROM model_usage"), "error/internal_error");
    }
    EXPECT_TRUE(state_->running_sessions.with([](auto& s) { return s.empty(); }));
  }
}

// A tool-call index far beyond the calls seen so far is a broken stream, not an allocation.
TEST_F(TurnTest, AHugeToolCallIndexIsAStreamError) {
  // The first call is well formed and the second jumps from index 0 to 2^40, so the message counts
  // one call already seen. Even the good first call must not run: batches stays 0.
  const json events = json::array({
      {{"tool_call", {{"index", 0}, {"id", "a"}, {"name", "read"}, {"arguments", "{}"}}}},
      {{"tool_call", {{"index", 1099511627776ULL}, {"id", "b"}, {"name", "write"}, {"arguments", "{}"}}}},
      {{"finish", "tool_calls"}},
  });
  start_vendor({{"replies", {{"*", {{{"events", events}}}}}}});
  auto outcome = submit(request("读写"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "模型流数据异常：工具调用序号 1099511627776 超出范围（已有 1 个调用）");
  EXPECT_EQ(tools_->batches, 0);
  // The same failure is typed differently in the two tables: stream_error on the model call,
  // model_error on the turn.
  EXPECT_EQ(one("SELECT status || '/' || error_type FROM model_usage"), "error/stream_error");
  EXPECT_EQ(one("SELECT status || '/' || error_type FROM turn_usage"), "error/model_error");
}

// Every try of every model call of one turn keeps its own row with its own counts; the try
// number runs on across calls while the attempt index starts again with each call.
TEST_F(TurnTest, TryRowsAcrossTwoModelCallsKeepTheirOwnCounts) {
  const json bad = {{"status", 502}, {"body", {{"error", {{"message", "bad gateway"}}}}}};
  json tool = reply_tool("c1", "read");
  tool["usage"] = {{"prompt_tokens", 100}, {"completion_tokens", 7}};
  json answer = reply_text("读完了");
  answer["usage"] = {{"prompt_tokens", 300}, {"completion_tokens", 11}};
  start_vendor({{"replies", {{"*", {bad, tool, answer}}}}});
  ASSERT_TRUE(submit(request("读一下")));
  const auto turn = one("SELECT id FROM turn_usage");
  // The ids are compared as text, which sorts correctly here because the try numbers have a single
  // digit.
  const auto mu = rows("SELECT id, attempt_index, status, input_tokens, output_tokens FROM model_usage ORDER BY id", 5);
  ASSERT_EQ(mu.size(), 3u);
  // The 502 is try #0 of the first call, and its repeat is #1 with attempt index 1. The second
  // call continues with #2 but starts at attempt 0.
  const std::vector<std::vector<std::string>> want = {
      {turn + "#0", "0", "error", "0", "0"},
      {turn + "#1", "1", "completed", "100", "7"},
      {turn + "#2", "0", "completed", "300", "11"},
  };
  for (std::size_t i = 0; i < want.size(); ++i)
    for (std::size_t k = 0; k < want[i].size(); ++k) EXPECT_EQ(*mu[i][k], want[i][k]) << i << "/" << k;
  // The failed try is counted as a request too, giving 3. The turn's input tokens are the sum over
  // its tries: 0 + 100 + 300 = 400.
  EXPECT_EQ(one("SELECT model_request_count FROM turn_usage"), "3");
  EXPECT_EQ(one("SELECT json_extract(data, '$.tokens.input') FROM event WHERE type = 'turn_complete'"), "400");
}

// The history cannot be read for the next round: the turn ends with that error, typed so.
TEST_F(TurnTest, AnUnreadableHistoryEndsTheTurnAsHistoryError) {
  start_vendor({{"replies", {{"*", {reply_tool("c1", "read"), reply_text("不该出现")}}}}});
  // The table is renamed inside the tool runner, after the first model call and before the history
  // is read for the next one. turn_usage is untouched, so the error can still be recorded.
  tools_->reply = [&](const auto& calls, const ToolBatchContext&) {
    EXPECT_TRUE(store_->locked([](orv::records::sql::Database& db) -> orv::Result<void> {
      return db.exec("ALTER TABLE message RENAME TO message_gone");
    }));
    return std::vector<std::string>(calls.size(), "ok");
  };
  auto outcome = submit(request("读一下"));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("查询消息失败: ")) << outcome.error();
  EXPECT_EQ(one("SELECT status || '/' || error_type FROM turn_usage"), "error/history_error");
  EXPECT_EQ(channel_->events().back()["data"], (json{{"message", outcome.error()}, {"recoverable", false}}));
  EXPECT_EQ(vendor_requests().size(), 1u);
}
