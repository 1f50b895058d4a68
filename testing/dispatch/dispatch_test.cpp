// Tool-call dispatch: every route with its texts, time limits that give up a hung call without
// holding the batch, and the browser bridge recovery. The tool-server route runs against our
// stand-in server under the real client; built-in calls run the real built-in tools.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../mcp/mcp_test_support.hpp"
#include "../toolexec/batch_fixture.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch_fixture.hpp"
#include "loopback_server.hpp"
#include "mcp/tool_call.hpp"
#include "toolexec/tool_batch.hpp"

namespace orv::dispatch {
namespace {

using namespace std::chrono_literals;
using namespace test_support;
using mcp::testing::LogCapture;
using mcp::testing::wait_until;
using Clock = std::chrono::steady_clock;

// Takes the name first, unlike the request's own field order, so that most tests can leave out
// arguments and id.
llm::ToolCallRequest call(std::string name, std::string args = "{}", std::string id = "c1") {
  return {std::move(id), std::move(name), std::move(args)};
}

// Limits short enough for tests; fifteen retries with a 1 ms pause take almost no time. The texts
// under test do not follow these values: they still speak of 180s or 15s.
DispatchTimings fast_timings() {
  DispatchTimings t;
  t.server_call = 2s;
  t.builtin_call = 10s;
  t.retry_pause = 1ms;
  t.retry_call = 500ms;
  return t;
}

class StandinServerDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto options = mcp::testing::test_options(dir_.path());
    // Longer than the 400 ms and 800 ms dispatch limits used below, so in those tests it is
    // dispatch that gives up, not the client.
    options.timings.tools_call = 3s;
    turn_.state->mcp_manager = std::make_shared<mcp::McpManager>(options);
    // Started in SetUp with a fatal assertion: if the server does not come up, the test body is
    // skipped instead of failing on each call.
    auto started = turn_.state->mcp_manager->start_server(
        "docs", mcp::testing::standin({"--state", dir_.path().string()}));
    ASSERT_TRUE(started.has_value()) << started.error();
  }
  void TearDown() override {
    // Servers go first, so that a thread still waiting for an answer can end; joining before that
    // could wait on a hung call.
    turn_.state->mcp_manager->shutdown_all_servers();
    turn_.state->turn_threads->join_all();
  }
  // A dispatcher whose tool-server calls are given up after `limit`.
  static Dispatcher with_server_limit(std::chrono::milliseconds limit) {
    DispatchOptions options;
    options.timings = fast_timings();
    options.timings.server_call = limit;
    return Dispatcher(options);
  }
  // Declared before turn_ and therefore destroyed after it: the folder holding the server's files
  // outlives the manager that uses it.
  orv::testing::TempDir dir_;
  TurnContext turn_;
};

TEST_F(StandinServerDispatch, ServerToolsAnswerFailAndTimeOutWithTheirTexts) {
  LogCapture logs;
  // One dispatcher serves the three calls, which also shows that a failed call does not spoil the
  // next one.
  Dispatcher d = with_server_limit(400ms);
  EXPECT_EQ(d.dispatch(call("docs_echo", R"({"text":"你好"})"), turn_.ctx()).text, "你好");

  // A result marked isError is a failure, and a failing server tool never falls back to the
  // capability of the same name.
  const auto failed = d.dispatch(call("docs_fail"), turn_.ctx());
  EXPECT_EQ(failed.text, "MCP 工具执行失败: it broke");
  EXPECT_EQ(failed.cost, 0.0);
  EXPECT_TRUE(logs.has("[agent] MCP 工具 docs_fail 执行失败: it broke"));
  EXPECT_TRUE(turn_.channel.of("CapabilityEnabled").empty());
  EXPECT_TRUE(turn_.channel.of("CapabilityNeedsDownload").empty());

  const auto start = Clock::now();
  // The limit here is 400 ms, but the text names a fixed 180s.
  EXPECT_EQ(d.dispatch(call("docs_hang"), turn_.ctx()).text, "MCP 工具 docs_hang 执行超时（180s），已跳过");
  // The bound stays below the client's own 3 s, so a pass means that dispatch's limit ended the
  // call.
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(logs.has("WARN") && logs.has("[agent] MCP 工具 docs_hang 执行超时（180s）"));
}

TEST_F(StandinServerDispatch, StopEndsARunningServerCallAtOnceAndTheServerIsTold) {
  LogCapture logs;
  // A limit far beyond the test's length, so that the stop and not the time-out decides the
  // answer.
  Dispatcher d = with_server_limit(60s);
  // Stopped once the server holds the call, so there is a request for the client to cancel.
  std::thread stopper([&] {
    wait_until([&] { return std::filesystem::exists(dir_ / "hanging"); });
    turn_.cancel.fire();
  });
  const auto start = Clock::now();
  EXPECT_EQ(d.dispatch(call("docs_hang"), turn_.ctx()).text, toolexec::cancelled_text("docs_hang"));
  EXPECT_LT(Clock::now() - start, 5s);
  // Joined before the assertion below, because returning early with a joinable std::thread would
  // terminate the process.
  stopper.join();
  EXPECT_TRUE(logs.has("[agent] MCP 工具 docs_hang 随用户中断取消"));
  std::string told;
  // The server hears of the cancellation after dispatch has returned, so its file is polled until
  // it has content.
  ASSERT_TRUE(wait_until([&] { told = mcp::testing::read_file(dir_ / "cancelled.json"); return !told.empty(); }));
  // The notice must name the request that was dropped, which has id 3 in this connection.
  EXPECT_NE(told.find(R"("requestId":3)"), std::string::npos) << told;
}

TEST_F(StandinServerDispatch, ACallQueuedBehindAHungOneEndsWithinItsOwnLimit) {
  // Two limits on the same server: 60 s keeps the first call in place, 800 ms bounds the second.
  Dispatcher long_limit = with_server_limit(60s);
  Dispatcher d = with_server_limit(800ms);
  // Another session's call holds the server (until its own stop); ours waits behind it.
  agent::CancelToken other_stop;
  // Shares the state, and so the server, but has its own cancel token: firing it ends the hung
  // call and leaves ours alone.
  const turn::ToolBatchContext other{"t2", "s2", turn_.request, turn_.state, turn_.channel, other_stop, nullptr};
  std::string first;
  std::thread hung([&] { first = long_limit.dispatch(call("docs_hang"), other).text; });
  auto server = turn_.state->mcp_manager->find("docs");
  ASSERT_TRUE(wait_until([&] {
    // A failed try_lock means the hung call now holds the server. When it succeeds the lock is
    // given back at once, or the probe itself would keep that call out.
    if (!server->call_lock().try_lock()) return true;
    server->call_lock().unlock();
    return false;
  }));
  const auto start = Clock::now();
  // docs_echo would answer immediately, so the time-out can only come from the wait for the lock,
  // which therefore counts towards the call's limit.
  EXPECT_EQ(d.dispatch(call("docs_echo", R"({"text":"x"})"), turn_.ctx()).text,
            "MCP 工具 docs_echo 执行超时（180s），已跳过");
  EXPECT_LT(Clock::now() - start, 2s);
  // Our call's thread gave up its wait for the lock too: only the hung call still runs (it would
  // otherwise run the call later, for nobody).
  EXPECT_TRUE(wait_until([&] { return turn_.state->turn_threads->running() == 1; }, 1500ms));
  other_stop.fire();
  // `first` is written by the other thread, so it may be read only after the join.
  hung.join();
  EXPECT_EQ(first, toolexec::cancelled_text("docs_hang"));
  // The server must still be usable: the lock was released and neither abandoned call left an
  // answer behind for this one.
  EXPECT_EQ(d.dispatch(call("docs_echo", R"({"text":"next"})"), turn_.ctx()).text, "next");
}

TEST(Routing, TaskGoesToTheDelegationBeforeAnyServerNamedTask) {
  TurnContext turn;
  auto servers = std::make_shared<FakeServers>();
  servers->running = {"task"};
  // A script that would answer if the call were routed to the server by mistake.
  servers->script["task_run"] = {std::string("server")};
  DispatchOptions options;
  options.servers = servers;
  // Without a delegate the name falls through to the built-in tools. It has no underscore, so the
  // running "task" server does not claim it either.
  EXPECT_EQ(Dispatcher(options).dispatch(call("task", R"({"description":"x"})"), turn.ctx()).text,
            "工具执行失败: 未知工具: task");
  // Set after the first dispatcher was built; the second is constructed from the changed options
  // and so gets the delegate.
  options.delegate = [](const llm::ToolCallRequest& c, const turn::ToolBatchContext&) {
    return DispatchOutcome{"子任务完成 " + c.arguments, 0.25};
  };
  const auto out = Dispatcher(options).dispatch(call("task", "{}"), turn.ctx());
  EXPECT_EQ(out.text, "子任务完成 {}");
  EXPECT_EQ(out.cost, 0.25);
  // Covers both dispatches: with or without a delegate, the server is not asked.
  EXPECT_TRUE(servers->calls.empty());
}

TEST(Routing, CapabilityFallbackAsksForTheCapabilityInsteadOfRunningTheCall) {
  LogCapture logs;
  TurnContext turn;
  auto servers = std::make_shared<FakeServers>();
  DispatchOptions options;
  options.servers = servers;
  // The dispatcher shares the `servers` object, so the change to `installed` further down takes
  // effect without building a new one.
  Dispatcher d(options);
  // pdf is not running and not installed: the enable_capability answer for pdf.
  EXPECT_EQ(d.dispatch(call("pdf_parse", R"({"path":"a.pdf"})"), turn.ctx()).text,
            "⏳ 「PDF 文档」能力需要下载引擎，已在后台开始下载。下载完成后会自动启用——请稍后重试，"
            "或先告诉我这个能力的具体需求，我准备好后继续。");
  EXPECT_TRUE(logs.has("[agent] 能力兜底：pdf_parse 失败，疑似「PDF 文档」未注册，弹窗请求开启"));
  const auto events = turn.channel.of("CapabilityNeedsDownload");
  ASSERT_EQ(events.size(), 1u);
  // The quotes are part of the search, so a longer name that merely contains pdf does not match.
  EXPECT_EQ(events[0].dump().find("\"pdf\"") != std::string::npos, true);
  EXPECT_TRUE(servers->calls.empty());

  // Installed: the fallback starts it like the tool would.
  servers->installed = {"calvane-hot"};
  // The bare id is enough for the fallback; no underscore or tool name has to follow. The answer
  // reports the start, not a result of the call, which the model has to repeat.
  EXPECT_EQ(d.dispatch(call("calvane-hot"), turn.ctx()).text,
            "✅ 已开启「联网搜索」能力。相关工具现在可用——直接调用所需工具继续任务。");
  // Only the second call appears here: pdf was not installed, so no start was tried for it.
  EXPECT_EQ(servers->starts, std::vector<std::string>{"calvane-hot"});
}

TEST(Routing, NamesOutsideServersAndRunningCapabilitiesEndAtTheBuiltInTools) {
  TurnContext turn;
  auto servers = std::make_shared<FakeServers>();
  servers->running = {"pdf"};
  DispatchOptions options;
  options.servers = servers;
  Dispatcher d(options);
  // "pdf" lacks the underscore of a server tool, and its capability runs: the built-in tools
  // answer a name they do not have.
  for (const char* name : {"pdf", "pdfx_parse", "no_such_tool"}) {
    const auto text = d.dispatch(call(name), turn.ctx()).text;
    // Only the prefix is compared, since the rest of the text belongs to the built-in tools.
    EXPECT_TRUE(text.starts_with("工具执行失败: ")) << name << ": " << text;
  }
  EXPECT_TRUE(servers->calls.empty());
  // An unknown name must not start anything, so a mistyped tool cannot switch a capability on.
  EXPECT_TRUE(servers->starts.empty());
}

struct BridgeCase {
  const char* name;
  std::string tool;
  // Served in order with the last one repeating, so a single failure stands for a tool that keeps
  // failing.
  std::vector<Result<std::string>> answers;
  std::string expected;
  // Counts the first attempt as well as the retries.
  std::size_t calls;
  // Either 0 or 1: the browser is asked for once per dispatch, however many retries follow.
  std::size_t capability_events;
};

class BrowserBridge : public ::testing::TestWithParam<BridgeCase> {};

// The lower-case "connection refused" is what marks the bridge as down; the same words with
// capitals are an ordinary failure in the cases below.
const std::string kRefused = "连接 http://127.0.0.1:9300 失败: connection refused";

// In the first case the initial call and two retries are refused and the third retry answers: 1 +
// 3 = 4 calls. The names become test names, so they must be letters and digits, and the test body
// compares two of them to choose its log checks; renaming one there would silently drop its check.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrowserBridge,
    ::testing::Values(
        BridgeCase{"ThirdRetrySucceeds", "webhand_navigate",
                   {fail(kRefused), fail(kRefused), fail(kRefused), std::string("已打开")}, "已打开", 4, 1},
        // Fifteen retries after the first failure, then the time-out text.
        BridgeCase{"BudgetRunsOut", "webhand_navigate", {fail("refused")},
                   "浏览器启动超时，请稍后重试或检查 Chrome 是否正常运行。", 16, 1},
        BridgeCase{"NoMarkerNoRetry", "webhand_click", {fail("元素不存在")}, "MCP 工具执行失败: 元素不存在", 1, 0},
        BridgeCase{"OtherServersAreNeverRetried", "docs_fetch", {fail("http 502")}, "MCP 工具执行失败: http 502", 1, 0},
        BridgeCase{"MarkersAreCaseSensitive", "webhand_click", {fail("Connection Refused")},
                   "MCP 工具执行失败: Connection Refused", 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(BrowserBridge, RecoversOnlyBridgeDownFailuresOfBrowserTools) {
  const BridgeCase& c = GetParam();
  LogCapture logs;
  TurnContext turn;
  auto servers = std::make_shared<FakeServers>();
  // Both servers run, so webhand and docs tools alike take the server route and differ only in
  // whether a failure is retried.
  servers->running = {"webhand", "docs"};
  servers->script[c.tool] = {c.answers.begin(), c.answers.end()};
  DispatchOptions options;
  options.servers = servers;
  options.timings = fast_timings();
  EXPECT_EQ(Dispatcher(options).dispatch(call(c.tool), turn.ctx()).text, c.expected);
  EXPECT_EQ(servers->calls.size(), c.calls);
  const auto events = turn.channel.of("CapabilityEnabled");
  // Fatal because the block below reads the first event.
  ASSERT_EQ(events.size(), c.capability_events);
  if (!events.empty()) {
    EXPECT_EQ(events[0]["data"]["capability"], "webhand");
    EXPECT_EQ(events[0]["data"]["label"], "操控浏览器");
  }
  if (std::string(c.name) == "ThirdRetrySucceeds") {
    // Three retries are logged as 3s although the pause here is 1 ms: the figure counts retries
    // and is not measured.
    EXPECT_TRUE(logs.has("[agent] 浏览器启动完成，重试 webhand_navigate 成功（等待 3s）"));
  }
  if (std::string(c.name) == "BudgetRunsOut") {
    EXPECT_TRUE(logs.has("[agent] 浏览器启动等待超时（15s），放弃重试"));
  }
}

TEST(BuiltIn, CommandsRunStreamAndTimeOutWithoutWaitingForTheCommand) {
  LogCapture logs;
  orv::testing::TempDir dir;
  TurnContext turn;
  // Commands and relative paths of the built-in tools resolve against this folder, so missing.txt
  // below cannot hit a real file.
  turn.request.work_dir = dir.path().string();
  DispatchOptions options;
  options.servers = std::make_shared<FakeServers>();
  options.timings = fast_timings();
  // Long enough for the echo commands and far shorter than the 30 s sleep.
  options.timings.builtin_call = 1500ms;
  Dispatcher d(options);

  const auto out = d.dispatch(call("bash", R"({"command":"echo first; echo second"})", "b1"), turn.ctx());
  EXPECT_NE(out.text.find("second"), std::string::npos) << out.text;
  // The output must also arrive as events while the command runs, not just in the final text.
  const auto deltas = turn.channel.of("ToolOutputDelta");
  EXPECT_FALSE(deltas.empty());

  const std::size_t before = turn.channel.size();
  const auto start = Clock::now();
  EXPECT_EQ(d.dispatch(call("bash", R"({"command":"echo started; sleep 30"})", "b2"), turn.ctx()).text,
            "工具 bash 执行超时（180s），已跳过");
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(logs.has("[agent] 工具 bash 执行超时（180s）"));
  // The command was abandoned (killed), and nothing of it reaches the channel any more.
  EXPECT_TRUE(wait_until([&] { return turn.state->turn_threads->running() == 0; }, 10s));
  const std::size_t after = turn.channel.size();
  std::this_thread::sleep_for(100ms);
  // An unchanged count after the pause shows that nothing keeps writing to the channel.
  EXPECT_EQ(turn.channel.size(), after);
  EXPECT_GE(after, before);

  // The same dispatcher still serves calls after a time-out, and a built-in failure carries the
  // common prefix.
  EXPECT_TRUE(d.dispatch(call("read", R"({"path":"missing.txt"})"), turn.ctx()).text.starts_with("工具执行失败: "));
}

// A built-in tool that blocks until it is abandoned when asked to hang.
class HangingExecutor final : public tools::ToolExecutor {
 public:
  tools::ToolResult execute(std::string_view name, std::string_view arguments,
                            const tools::ToolCallContext& ctx) override {
    // Both entry points behave alike, so the test does not depend on which one dispatch picks.
    return execute_streaming(name, arguments, ctx);
  }
  tools::ToolResult execute_streaming(std::string_view, std::string_view arguments,
                                      const tools::ToolCallContext& ctx) override {
    // Echoes its arguments, which lets the test match each result to its call.
    if (arguments.find("hang") == std::string_view::npos) return std::string("内容 ") + std::string(arguments);
    while (!ctx.cancel->fired()) std::this_thread::sleep_for(5ms);
    // Reached only after the token has fired, so the count proves that the blocked thread was
    // released.
    ++abandoned;
    return fail(std::string("已取消"));
  }
  // Atomic because a worker thread increments it while the test polls it.
  std::atomic<int> abandoned{0};
};

using toolexec::test_support::BatchOnAStore;

class BatchWithHungTool : public BatchOnAStore {};

TEST_F(BatchWithHungTool, TheHungCallHitsItsLimitAndTheOthersKeepTheirResults) {
  auto executor = std::make_shared<HangingExecutor>();
  DispatchOptions options;
  options.executor = executor;
  options.servers = std::make_shared<FakeServers>();
  options.timings = fast_timings();
  // Applies to each call on its own; the two quick reads finish well within it.
  options.timings.builtin_call = 600ms;
  toolexec::ToolBatchOptions batch_options;
  batch_options.timings.scale = 1000;
  toolexec::ToolBatch batch(std::make_shared<Dispatcher>(options), batch_options);
  const turn::ToolBatchContext ctx{"t1", "s1", request, state, channel, cancel, nullptr};

  // The hung call sits in the middle, so the checks also show that results keep the order of the
  // calls.
  const std::vector<llm::ToolCallRequest> calls = {call("read", R"({"path":"a"})", "r1"),
                                                   call("read", R"({"path":"hang"})", "r2"),
                                                   call("read", R"({"path":"b"})", "r3")};
  const auto start = Clock::now();
  const auto results = batch.execute_tool_batch(calls, ctx);
  // Far above 600 ms to allow for slow machines, yet a batch that waited for the hung tool would
  // not pass.
  EXPECT_LT(Clock::now() - start, 3s);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], R"(内容 {"path":"a"})");
  EXPECT_EQ(results[1], "工具 read 执行超时（180s），已跳过");
  EXPECT_EQ(results[2], R"(内容 {"path":"b"})");
  // Polled, since the batch may return before the abandoned thread has seen its token.
  EXPECT_TRUE(wait_until([&] { return executor->abandoned == 1; }, 5s));
  // Ends the remaining threads while the fixture's state and channel still exist.
  state->turn_threads->join_all();
}

class BatchWithBuiltInTools : public BatchOnAStore {};

// Fetches through the real batch, dispatcher and built-in webfetch: only a page that came back is a
// source the answer may cite; a failed fetch is none, whatever its text.
TEST_F(BatchWithBuiltInTools, OnlyAFetchThatSucceededBecomesACitedSource) {
  // /page succeeds, /loop redirects to itself until the client gives up, and any other path is a
  // 404.
  orv::testing::LoopbackServer server([](const orv::testing::ReceivedRequest& req, orv::testing::Connection& c) {
    if (req.target == "/page") {
      c.respond(200, "text/html", "<p>HTTP 2 in one page</p>");
    } else if (req.target == "/loop") {
      c.respond(302, "text/plain", "", "Location: /loop\r\n");
    } else {
      c.respond(404, "text/html", "<h1>missing</h1>");
    }
  });
  DispatchOptions options;
  options.servers = std::make_shared<FakeServers>();
  options.timings = fast_timings();
  toolexec::ToolBatch batch(std::make_shared<Dispatcher>(options));
  const turn::ToolBatchContext ctx{"t1", "s1", request, state, channel, cancel, nullptr};

  auto fetch = [&](std::string id, std::string_view path) {
    return call("webfetch", nlohmann::json{{"url", server.url(path)}}.dump(), std::move(id));
  };
  // The success stands between two failures, so a citation tied to the wrong call would show up in
  // the id check.
  const auto results = batch.execute_tool_batch({fetch("f1", "/missing"), fetch("f2", "/page"), fetch("f3", "/loop")}, ctx);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], "工具执行失败: HTTP 404 Not Found");
  // The page's text begins like an HTTP error on purpose: success has to come from the call's
  // outcome, not from its wording.
  EXPECT_EQ(results[1], "HTTP 2 in one page");
  EXPECT_TRUE(results[2].starts_with("工具执行失败: 请求失败: error following redirect")) << results[2];

  const auto cited = channel.of("Citations");
  ASSERT_EQ(cited.size(), 1u);
  // The event carries its content as a JSON string inside the JSON, so it has to be parsed a
  // second time.
  const auto content = nlohmann::json::parse(cited[0]["data"]["content"].get<std::string>());
  EXPECT_EQ(content["callID"], "f2");
  EXPECT_EQ(content["citations"][0]["source"], server.url("/page"));
  // Failed fetches are still reported as results; they are left out of the citations only.
  EXPECT_EQ(channel.of("ToolResult").size(), 3u);
  state->turn_threads->join_all();
}

}  // namespace
}  // namespace orv::dispatch
