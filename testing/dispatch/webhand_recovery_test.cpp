// The browser-bridge recovery against the real peers: the real webhand under the real tool-server
// client finds no bridge on 127.0.0.1:9300, dispatch asks for the browser (CapabilityEnabled
// webhand) and retries; the test answers that event as the interface does, by launching Chromium
// through browser control (which brings the bridge up), and the waiting call goes through. Runs
// in a network namespace of its own (the bridge's port is fixed).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <thread>

#include "../browser/support.hpp"
#include "../mcp/mcp_test_support.hpp"
#include "agent/agent_state.hpp"
#include "dispatch/dispatcher.hpp"
#include "mcp/records.hpp"

namespace orv::dispatch {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The interface's side: a CapabilityEnabled for webhand launches the browser, off the turn's thread.
class Page final : public records::EventChannel {
 public:
  std::function<void()> on_browser_wanted;
  orv::Result<void> send(std::string text) override {
    json e = json::parse(text);
    std::function<void()> act;
    {
      std::lock_guard hold(mutex_);
      events_.push_back(e);
      if (e["type"] == "CapabilityEnabled" && e["data"]["capability"] == "webhand") act = on_browser_wanted;
    }
    if (act) launches_.emplace_back(act);
    return {};
  }
  std::vector<json> of(const std::string& type) {
    std::lock_guard hold(mutex_);
    std::vector<json> out;
    for (const auto& e : events_)
      if (e["type"] == type) out.push_back(e["data"]);
    return out;
  }
  void join() { launches_.clear(); }

 private:
  std::mutex mutex_;
  std::vector<json> events_;
  std::vector<std::jthread> launches_;
};

TEST(WebhandRecovery, TheBrowserStartsWhileTheCallWaitsAndTheCallGoesThrough) {
  const char* webhand = std::getenv("WEBHAND_BIN");
  ASSERT_NE(webhand, nullptr) << "WEBHAND_BIN is not set";
  mcp::testing::LogCapture logs;
  orv::testing::TempDir dir;
  ::setenv("HOME", (dir.path() / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  ::setenv("QV_DATA_ROOT", (dir.path() / "data").c_str(), 1);  // webhand reads the bridge token there
  std::filesystem::create_directories(dir.path() / "data");

  auto state = std::make_shared<agent::AgentState>();
  state->mcp_manager = std::make_shared<mcp::McpManager>();
  ASSERT_TRUE(state->mcp_manager->start_server("webhand", mcp::LaunchCommand{{webhand, "mcp"}, true}));

  browser::BrowserSettings settings = browser::testing::test_settings();
  settings.bridge_port = 9300;
  browser::BrowserControl control(settings);
  browser::BrowserState browser_state;
  browser::LaunchPlaces places{dir.path() / "appdata", dir.path() / "data"};
  browser::testing::RecordingEvents browser_events;
  std::atomic<int> launches{0};

  Page page;
  page.on_browser_wanted = [&] {
    ++launches;
    auto launched = control.launch(browser_state, places, browser_events.sink());
    EXPECT_TRUE(launched) << (launched ? "" : launched.error());
  };
  agent::TurnRequest request;
  agent::CancelToken cancel;
  const turn::ToolBatchContext ctx{"t1", "s1", request, state, page, cancel, nullptr};
  Dispatcher dispatcher;

  // No browser yet: webhand's failure names the refused connection, the page is asked once, and
  // the call that waited through the launch gets the page's answer.
  const auto begun = std::chrono::steady_clock::now();
  auto first = dispatcher.dispatch({"c1", "webhand_browser_eval", R"({"js":"6*7"})"}, ctx);
  page.join();
  EXPECT_EQ(first.text, "42");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 15s);
  EXPECT_EQ(page.of("CapabilityEnabled"), (std::vector<json>{{{"capability", "webhand"}, {"label", "操控浏览器"}}}));
  EXPECT_EQ(launches.load(), 1);
  EXPECT_TRUE(logs.has("[agent] 浏览器 HTTP 桥未启动，通知前端启动 Chrome 并等待重试"));
  EXPECT_TRUE(logs.has("[agent] 浏览器启动完成，重试 webhand_browser_eval 成功（等待 "));

  // With the bridge up a call goes straight through.
  EXPECT_EQ(dispatcher.dispatch({"c2", "webhand_browser_eval", R"({"js":"1+1"})"}, ctx).text, "2");
  EXPECT_EQ(page.of("CapabilityEnabled").size(), 1u);

  // A refusal of webhand's own is no bridge failure: it comes back at once, without a retry.
  const auto refused = dispatcher.dispatch({"c3", "webhand_browser_type", R"({"selector":"#password","text":"x"})"}, ctx);
  EXPECT_TRUE(refused.text.starts_with("MCP 工具执行失败: ")) << refused.text;
  EXPECT_EQ(page.of("CapabilityEnabled").size(), 1u);

  // The user closed the browser: the bridge answers that it is gone, the page is asked again and
  // the call goes through on the new browser.
  control.close(browser_state);
  EXPECT_EQ(dispatcher.dispatch({"c4", "webhand_browser_eval", R"({"js":"'again'"})"}, ctx).text, "\"again\"");
  page.join();
  EXPECT_EQ(page.of("CapabilityEnabled").size(), 2u);
  EXPECT_EQ(launches.load(), 2);

  control.close(browser_state);
  state->mcp_manager->shutdown_all_servers();
}

}  // namespace
}  // namespace orv::dispatch
