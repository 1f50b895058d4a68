// The enable_capability tool: each outcome against a scripted tool-server seam, with the events it
// sends and what it leaves in the enabled set.
#include <gtest/gtest.h>

#include "../mcp/mcp_test_support.hpp"
#include "dispatch/capability_tool.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch_fixture.hpp"
#include "turn/prompt.hpp"

namespace orv::dispatch {
namespace {

using namespace test_support;
using mcp::testing::LogCapture;

// Builds the expected refusal from the current catalogue text, so a new capability does not break
// every case that uses it.
std::string unknown(std::string_view id) {
  return "未知的能力名「" + std::string(id) + "」。可用能力：" + turn::capability_catalogue_text();
}

TEST(EnableCapability, IdsOutsideTheCatalogueGetTheWholeList) {
  TurnContext turn;
  FakeServers servers;
  servers.installed = {"webhand"};
  // Each pair holds the raw arguments and the id the refusal must quote. Ids match exactly, so a
  // capital letter or a leading space is enough to miss. Broken JSON, a non-object, a non-string
  // value and an absent key are all reported with an empty id.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"capability":"WebHand"})", "WebHand"},
      {R"({"capability":" webhand"})", " webhand"},
      {"not json", ""},
      {R"(["webhand"])", ""},
      {R"({"capability":7})", ""},
      {R"({"reason":"x"})", ""},
  };
  for (const auto& [args, id] : cases)
    EXPECT_EQ(enable_capability_tool(args, turn.channel, *turn.state, servers), unknown(id)) << args;
  // The position found must equal the byte length of the text before the list, which pins these
  // two entries, in this order, to the start of the catalogue.
  EXPECT_EQ(unknown("").find("webhand(操控浏览器) / cua-driver(操控界面)"), std::string("未知的能力名「」。可用能力：").size());
  // webhand is installed here, so an empty list shows that a near miss is not corrected into a
  // start.
  EXPECT_TRUE(servers.starts.empty());
  EXPECT_EQ(turn.channel.size(), 0u);
}

TEST(EnableCapability, AUserSwitchedOffCapabilityIsRefusedEvenWhenRunning) {
  TurnContext turn;
  FakeServers servers;
  servers.running = {"webhand"};
  servers.installed = {"webhand"};
  // The user's switch has to win over both sets filled above: without this entry the tool would
  // answer that webhand is already on.
  turn.state->disabled_capabilities.lock()->insert("webhand");
  EXPECT_EQ(enable_capability_tool(R"({"capability":"webhand","reason":"打开网页"})", turn.channel, *turn.state,
                                   servers),
            "⚠️ 用户在设置里关闭了「操控浏览器」能力，你不能自行开启。请如实告知用户：这个任务需要「操控浏览器」，"
            "请他在设置→连接器里手动开启后再试。");
  EXPECT_TRUE(servers.starts.empty());
  EXPECT_EQ(turn.channel.size(), 0u);
}

TEST(EnableCapability, ARunningCapabilityIsOnAlreadyWithoutEventOrChange) {
  TurnContext turn;
  FakeServers servers;
  servers.running = {"docs"};
  EXPECT_EQ(enable_capability_tool(R"({"capability":"docs"})", turn.channel, *turn.state, servers),
            "「Word 文档」能力已经开启，相关工具现在可用，直接调用即可。");
  EXPECT_EQ(turn.channel.size(), 0u);
  // The enabled set records what the tool itself started; a server found running is not added to
  // it.
  EXPECT_TRUE(turn.state->enabled_capabilities.lock()->empty());
}

TEST(EnableCapability, StartingSendsCapabilityEnabledAndJoinsTheEnabledSet) {
  // The capture has to exist before the tool runs, or the log line checked at the end would be
  // missed.
  LogCapture logs;
  TurnContext turn;
  FakeServers servers;
  // Installed but not running is the one combination that leads to a start: resolve_builtin yields
  // a command and start_server then succeeds.
  servers.installed = {"calvane-excel"};
  EXPECT_EQ(enable_capability_tool(R"({"capability":"calvane-excel"})", turn.channel, *turn.state, servers),
            "✅ 已开启「Excel 表格」能力。相关工具现在可用——直接调用所需工具继续任务。");
  EXPECT_EQ(servers.starts, std::vector<std::string>{"calvane-excel"});
  const auto events = turn.channel.of("CapabilityEnabled");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"]["capability"], "calvane-excel");
  EXPECT_EQ(events[0]["data"]["label"], "Excel 表格");
  EXPECT_TRUE(turn.state->enabled_capabilities.lock()->contains("calvane-excel"));
  EXPECT_TRUE(logs.has("[agent] 能力自启：calvane-excel MCP 注册成功"));
}

TEST(EnableCapability, AMissingEngineAsksForTheDownloadAndEnablesNothing) {
  LogCapture logs;
  TurnContext turn;
  // With both sets empty the id is in the catalogue but resolve_builtin returns nothing, which is
  // what turns the request into a download instead of a start.
  FakeServers servers;
  EXPECT_EQ(enable_capability_tool(R"({"capability":"calvane-rag"})", turn.channel, *turn.state, servers),
            "⏳ 「知识库」能力需要下载引擎，已在后台开始下载。下载完成后会自动启用——请稍后重试，"
            "或先告诉我这个能力的具体需求，我准备好后继续。");
  const auto events = turn.channel.of("CapabilityNeedsDownload");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"]["capability"], "calvane-rag");
  EXPECT_EQ(events[0]["data"]["label"], "知识库");
  EXPECT_TRUE(turn.state->enabled_capabilities.lock()->empty());
  EXPECT_TRUE(logs.has("[agent] 能力自启：calvane-rag 的 exe 未找到，需下载"));
}

TEST(EnableCapability, StartFailuresAndAMissingAppHandleAreReported) {
  LogCapture logs;
  TurnContext turn;
  FakeServers servers;
  servers.installed = {"psd"};
  // The fake returns this text from start_server, and it must reach both the answer and the log
  // unchanged.
  servers.start_error = "握手超时";
  EXPECT_EQ(enable_capability_tool(R"({"capability":"psd"})", turn.channel, *turn.state, servers),
            "⚠️ 开启「PSD 设计稿」能力失败：引擎启动失败：握手超时。请把此情况告诉用户，改用其他方案。");
  EXPECT_TRUE(logs.has("[agent] 能力自启：psd MCP 注册失败: 握手超时"));

  // psd is still installed and start_error is still set, yet the answer changes to the one for an
  // engine that is not ready. The missing handle therefore has to be noticed before a start is
  // tried.
  turn.state->app_handle.reset();
  EXPECT_EQ(enable_capability_tool(R"({"capability":"psd"})", turn.channel, *turn.state, servers),
            "⚠️ 开启「PSD 设计稿」能力失败：引擎未就绪。请把此情况告诉用户，改用其他方案。");
  // Counts the events of both calls above: neither failure may look like an enabled capability or
  // a download request to the interface.
  EXPECT_EQ(turn.channel.size(), 0u);
  EXPECT_TRUE(turn.state->enabled_capabilities.lock()->empty());
}

// Enters through the dispatcher's own method, with the state and channel taken from the turn
// context. The text equals the one the free function gives for a running capability.
TEST(EnableCapability, TheBatchSeamUsesTheSameTool) {
  TurnContext turn;
  auto servers = std::make_shared<FakeServers>();
  servers->running = {"video"};
  DispatchOptions options;
  options.servers = servers;
  EXPECT_EQ(Dispatcher(options).enable_capability_tool({"c1", "enable_capability", R"({"capability":"video"})"},
                                                        turn.ctx()),
            "「视频生成」能力已经开启，相关工具现在可用，直接调用即可。");
}

}  // namespace
}  // namespace orv::dispatch
