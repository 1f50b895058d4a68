/*
 * Runs complete turns in-process against a scripted HTTP model service and lets tests inspect what
 * came out. A test starts the vendor with a scenario and then submits a request. The turn writes
 * to a real database in a temporary directory, sends its events to the recording channel and
 * passes tool calls to the scripted runner. Results are read back by SQL, from the channel and
 * from the vendor's request log. The vendor has to be started before a submit, because the model
 * client is built from its origin.
 */
#pragma once
// A turn against the stand-in vendor: a fresh agent.db, the shared agent state, a recording
// event channel and a scripted tool batch.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../common/temp_dir.hpp"
#include "../records/recording_channel.hpp"
#include "agent/agent_state.hpp"
#include "records/agent_db.hpp"
#include "records/event_store.hpp"
#include "standin_vendor.hpp"
#include "turn/submit.hpp"
#include "turn/tool_batch.hpp"
#include "turn/vendor_model_client.hpp"

namespace orv::turn::test_support {

using nlohmann::json;

using orv::testing::RecordingChannel;

// The stand-in vendor's scripted replies: a text answer, and one tool call.
inline json reply_text(const std::string& text, int prompt = 10, int completion = 5) {
  return {{"text", text}, {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", completion}}}};
}
// Completion tokens are 0, so a round's token count equals prompt, which keeps budget sums exact.
inline json reply_tool(const std::string& id, const std::string& name, const std::string& args = "{}",
                       int prompt = 10) {
  return {{"tool_calls", json::array({{{"id", id}, {"name", name}, {"arguments", args}}})},
          {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", 0}}}};
}

class ScriptedTools final : public ToolBatchRunner {
 public:
  // When set, it replaces the default results. It should return one string per call, in the order
  // of the calls.
  std::function<std::vector<std::string>(const std::vector<llm::ToolCallRequest>&, const ToolBatchContext&)> reply;
  int batches = 0;
  std::vector<std::string> execute_tool_batch(const std::vector<llm::ToolCallRequest>& calls,
                                              const ToolBatchContext& ctx) override {
    // Counted before the callback runs, so a batch answered by it is included.
    ++batches;
    if (reply) return reply(calls, ctx);
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back("结果 " + c.name + " " + c.arguments);
    return out;
  }
};

class TurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = records::open_event_store(dir_.path() / "agent.db");
    ASSERT_TRUE(opened) << opened.error();
    store_ = *opened;
    state_ = std::make_shared<agent::AgentState>(store_, nullptr);
    ASSERT_TRUE(store_->create_session_row(kSession, std::nullopt, "general", std::nullopt));
    // Both limits are short enough for a quick failure yet above the pauses of ordinary scripts.
    // The 1 ms retry base keeps retry tests from waiting.
    timings_.first_chunk = std::chrono::milliseconds(3000);
    timings_.stall = std::chrono::milliseconds(3000);
    timings_.retry_base = std::chrono::milliseconds(1);
    work_dir_ = (dir_.path() / "work").string();
    std::filesystem::create_directories(work_dir_);
  }

  void start_vendor(const json& scenario) {
    auto v = standin::StandinVendor::start(scenario.dump());
    // A fatal assertion returns from this helper, not from the calling test.
    ASSERT_TRUE(v) << v.error();
    vendor_ = std::move(*v);
  }

  agent::TurnRequest request(std::string message) {
    agent::TurnRequest r;
    r.session_id = kSession;
    r.message = std::move(message);
    // The vendor sees this token as the bearer value of the authorization header.
    r.user_token = "tok-test";
    return r;
  }

  SubmitDeps deps(std::shared_ptr<RecordingChannel> channel = nullptr) {
    // Timings are copied at this point, so a test has to change them before it submits.
    return SubmitDeps{state_, channel ? channel : channel_, std::make_shared<VendorModelClient>(vendor_->origin()),
                      tools_, nullptr, timings_};
  }
  agent::TurnOutcome submit(agent::TurnRequest r, std::shared_ptr<RecordingChannel> channel = nullptr) {
    return submit_turn(std::move(r), {}, deps(std::move(channel)));
  }
  // Waits for every turn thread, given-up ones included.
  void TearDown() override {
    // The state is null if SetUp stopped early. Joining here matters because the vendor and store
    // members are destroyed right after.
    if (state_) state_->turn_threads->join_all();
  }

  json vendor_requests() {
    auto r = vendor_->requests_json();
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return json::parse(r ? *r : "[]");
  }

  // Rows of a query as JSON arrays of column texts (NULL as null).
  std::vector<std::vector<std::optional<std::string>>> rows(const std::string& sql, int columns) {
    std::vector<std::vector<std::optional<std::string>>> out;
    // The query runs under the store's lock, so it does not interleave with writes made through
    // that lock. The column count must match the SELECT list.
    auto r = store_->locked([&](records::sql::Database& db) -> orv::Result<void> {
      auto st = db.prepare(sql);
      if (!st) return orv::fail(st.error());
      while (true) {
        auto row = st->step();
        if (!row) return orv::fail(row.error());
        if (!*row) break;
        std::vector<std::optional<std::string>> cols;
        for (int i = 0; i < columns; ++i) cols.push_back(st->column_optional_text(i));
        out.push_back(std::move(cols));
      }
      return {};
    });
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error());
    return out;
  }
  std::string one(const std::string& sql) {
    auto r = rows(sql, 1);
    // An empty result and a NULL value both give "<null>", so a comparison fails readably.
    return r.empty() || !r[0][0] ? "<null>" : *r[0][0];
  }

  static constexpr const char* kSession = "11111111-2222-4333-8444-555555555555";
  orv::testing::TempDir dir_;
  std::shared_ptr<records::EventStore> store_;
  std::shared_ptr<agent::AgentState> state_;
  std::unique_ptr<standin::StandinVendor> vendor_;
  std::shared_ptr<RecordingChannel> channel_ = std::make_shared<RecordingChannel>();
  std::shared_ptr<ScriptedTools> tools_ = std::make_shared<ScriptedTools>();
  TurnTimings timings_;
  std::string work_dir_;
};

}  // namespace orv::turn::test_support
