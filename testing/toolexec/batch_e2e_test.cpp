// Whole turns against the stand-in vendor with the real tool batch: a reply's tool calls are
// rated, asked about through PermissionAsk, answered as agent_permission_reply answers (under the
// pending-question lock), run through the dispatch seam (faked until dispatch is built), recorded,
// and their results reach the next model request.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <filesystem>

#include "../turn/turn_fixture.hpp"
#include "dispatch/dispatcher.hpp"
#include "toolexec/permission.hpp"
#include "toolexec/tool_batch.hpp"

using namespace orv;
using namespace orv::turn::test_support;

namespace {

class Dispatch final : public toolexec::ToolDispatch {
 public:
  toolexec::CallResult dispatch_tool_call(const llm::ToolCallRequest& call, const turn::ToolBatchContext&,
                                          const toolexec::CallGrant&) override {
    if (call.name == "read" || call.name == "webfetch") {
      // Waits until both reading calls run (or 5 s, which calls run one by one would meet).
      std::unique_lock hold(mutex);
      ++running;
      peak = std::max(peak, running);
      changed.notify_all();
      changed.wait_for(hold, std::chrono::seconds(5), [&] { return running >= 2; });
      --running;
    }
    if (call.name == "webfetch") return std::string("网页正文");
    if (call.name == "hot_get_search") return std::string(R"({"items":[]})");
    return "结果 " + call.id;
  }
  std::string enable_capability_tool(const llm::ToolCallRequest&, const turn::ToolBatchContext&) override {
    return "已开启";
  }
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0, peak = 0;
};

json call(const std::string& id, const std::string& name, const std::string& args) {
  return {{"id", id}, {"name", name}, {"arguments", args}};
}

class BatchTurn : public TurnTest {
 protected:
  agent::TurnOutcome run(agent::TurnRequest r, std::shared_ptr<toolexec::ToolDispatch> dispatch = nullptr) {
    toolexec::ToolBatchOptions options;
    options.timings.scale = 1000;
    auto batch = std::make_shared<toolexec::ToolBatch>(dispatch ? dispatch : dispatch_, options);
    turn::SubmitDeps d{state_, channel_, std::make_shared<turn::VendorModelClient>(vendor_->origin()), batch, nullptr,
                       timings_};
    return turn::submit_turn(std::move(r), {}, d);
  }
  // What agent_permission_reply does with a reply: under the pending-question lock.
  void reply_with(std::string word) {
    channel_->set_hook([this, word](const json& e) {
      if (e["type"] != "PermissionAsk") return;
      const std::string id = json::parse(e["data"]["content"].get<std::string>())["requestId"];
      std::thread([this, id, word] {
        auto pending = state_->pending_permissions->lock();
        auto it = pending->find(id);
        if (it == pending->end()) return;
        (void)it->second.reply_sender.send(word);
        pending->erase(it);
      }).detach();
    });
  }
  std::shared_ptr<Dispatch> dispatch_ = std::make_shared<Dispatch>();
};

TEST_F(BatchTurn, ToolCallsAreGatedAskedRunAndRecorded) {
  start_vendor({{"replies",
                 {{"*",
                   {{{"tool_calls", json::array({call("r1", "read", R"({"path":"a.txt"})"),
                                                 call("w1", "webfetch", R"({"url":"https://example.com/"})"),
                                                 call("s1", "hot_get_search", R"({"q":"x"})"),
                                                 call("b1", "bash", R"({"command":"mkdir out"})"),
                                                 call("b2", "bash", R"({"command":"diskpart"})")})}},
                    {{"text", "完成"}}}}}}});
  reply_with("once");
  auto r = request("做事");
  r.permission_mode = "ask";
  r.work_dir = work_dir_;
  ASSERT_TRUE(run(std::move(r)));
  EXPECT_EQ(dispatch_->peak, 2);  // read and webfetch together; the search tool is no reading tool

  auto of = [&](const std::string& type) {
    std::vector<json> out;
    for (const auto& e : channel_->events())
      if (e["type"] == type) out.push_back(json::parse(e["data"]["content"].get<std::string>()));
    return out;
  };
  EXPECT_EQ(of("ToolCall").size(), 5u);
  EXPECT_EQ(of("ToolResult").size(), 5u);
  ASSERT_EQ(of("PermissionAsk").size(), 2u);  // the search tool (ask mode) and mkdir
  ASSERT_EQ(of("Citations").size(), 1u);
  EXPECT_EQ(of("Citations")[0]["citations"][0]["source"], "https://example.com/");

  // The results as the model got them in the next request.
  const json second = vendor_requests().at(1)["body"]["messages"];
  std::vector<std::string> tool_texts;
  for (const auto& m : second)
    if (m["role"] == "tool") tool_texts.push_back(m["content"]);
  ASSERT_EQ(tool_texts.size(), 5u);
  EXPECT_EQ(tool_texts[0], "结果 r1");
  EXPECT_NE(tool_texts[2].find("[系统提示] 本次检索无结果"), std::string::npos);
  EXPECT_EQ(tool_texts[3], "结果 b1");
  EXPECT_EQ(tool_texts[4], "权限拒绝：当前为Ask模式，bash 工具不允许执行");

  EXPECT_EQ(one("SELECT COUNT(*) FROM tool_usage WHERE status = 'completed'"), "5");
  EXPECT_EQ(one("SELECT COUNT(*) FROM recovery_anchor"), "5");
  EXPECT_EQ(one("SELECT COUNT(*) FROM event WHERE type = 'permission_ask'"), "2");
  EXPECT_EQ(one("SELECT tool_call_id FROM recovery_anchor ORDER BY committed_seq DESC LIMIT 1"), "b2");
  EXPECT_EQ(one("SELECT COUNT(*) FROM tool_usage WHERE id LIKE '%:r1'"), "1");
}

TEST_F(BatchTurn, AnUnansweredQuestionTimesOutAfterItsSecondShowing) {
  start_vendor({{"replies", {{"*", {{{"tool_calls", json::array({call("b1", "bash", R"({"command":"mkdir out"})")})}},
                                     {{"text", "好"}}}}}}});
  auto r = request("建目录");
  r.permission_mode = "ask";
  r.permission_wait_secs = 280;
  ASSERT_TRUE(run(std::move(r)));
  std::size_t asks = 0;
  for (const auto& e : channel_->events()) asks += e["type"] == "PermissionAsk";
  EXPECT_EQ(asks, 2u);
  const json second = vendor_requests().at(1)["body"]["messages"];
  EXPECT_EQ(second.back()["content"], "权限确认超时（280s），已跳过此操作");
  EXPECT_EQ(one("SELECT status FROM tool_usage"), "timeout");
  EXPECT_TRUE(state_->pending_permissions->lock()->empty());
}

// With the real built-in tools behind the gate: in auto mode a line that leaves the work directory
// through a directory change the policy cannot follow is put to the user, and once refused the
// sibling folder is as it was; an ordinary removal inside the work directory runs unasked.
TEST_F(BatchTurn, AnUnfollowableDirectoryChangeAsksInAutoModeAndTheSiblingSurvives) {
  const std::filesystem::path parent(work_dir_);
  const std::string proj = (parent / "proj").string();
  std::filesystem::create_directories(parent / "proj" / "build");
  orv::testing::write_text(parent / "proj2" / "keep" / "a.txt", "keep\n");
  const std::string escape = "builtin cd .. && rm -rf proj2";
  start_vendor({{"replies",
                 {{"*",
                   {{{"tool_calls", json::array({call("b1", "bash", json{{"command", "rm -rf build"}}.dump()),
                                                 call("b2", "bash", json{{"command", escape}}.dump())})}},
                    {{"text", "好"}}}}}}});
  reply_with("reject");
  auto r = request("清理");
  r.permission_mode = "auto";
  r.work_dir = proj;
  ASSERT_TRUE(run(std::move(r), std::make_shared<dispatch::Dispatcher>()));

  std::vector<json> asks;
  for (const auto& e : channel_->events())
    if (e["type"] == "PermissionAsk") asks.push_back(json::parse(e["data"]["content"].get<std::string>()));
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_NE(asks[0].dump().find("proj2"), std::string::npos) << asks[0].dump();
  EXPECT_TRUE(std::filesystem::exists(parent / "proj2" / "keep" / "a.txt"));
  EXPECT_FALSE(std::filesystem::exists(parent / "proj" / "build"));
  const json second = vendor_requests().at(1)["body"]["messages"];
  EXPECT_EQ(second.back()["content"], std::string(toolexec::kUserRejected));
}

}  // namespace
