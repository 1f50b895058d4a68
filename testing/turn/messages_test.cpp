/*
 * Checks how stored session rows become the message list for the model. The tests write rows
 * through a real event store in a temporary directory, adjust compaction state with SQL, and then
 * call build_turn_messages with a fixed time. The result starts with a system message, followed by
 * the summary if there is one and the rows not yet compacted.
 */
#include <gtest/gtest.h>

#include "../common/temp_dir.hpp"
#include "orv/uuid.hpp"
#include "records/agent_db.hpp"
#include "turn/messages.hpp"

using namespace orv::turn;
using orv::llm::ChatRole;

namespace {

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = *orv::records::open_event_store(dir_ / "agent.db");
    ASSERT_TRUE(store_->create_session_row("s", std::nullopt, "general", std::nullopt));
    req_.session_id = "s";
    req_.message = "你好";
  }
  // The sequence number is left to the store, so the order of the calls decides it: the first row
  // gets 1, which the SQL further down relies on.
  void add(std::string role, std::optional<std::string> content, std::optional<std::string> tool_calls = {},
           std::optional<std::string> reasoning = {}) {
    orv::records::MessageRow row{orv::new_uuid_v4(), "s", std::move(role), std::move(content), std::move(tool_calls),
                                 {}, std::move(reasoning)};
    ASSERT_TRUE(store_->persist_message(row));
  }
  void exec(const std::string& sql) {
    ASSERT_TRUE(store_->locked([&](orv::records::sql::Database& db) { return db.exec(sql); }));
  }
  // A failed build gives an empty list, so the size assertion in the test stops it before an
  // element is read.
  TurnMessages build() {
    auto r = build_turn_messages(*store_, "s", req_, now_);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : TurnMessages{};
  }

  // Members are destroyed in reverse order, so store_ lets go of the database before the directory
  // object goes away.
  orv::testing::TempDir dir_;
  std::shared_ptr<orv::records::EventStore> store_;
  orv::agent::TurnRequest req_;
  // 23:30 UTC is 07:30 the next day in Beijing, so date and weekday must move too.
  std::chrono::system_clock::time_point now_ =
      std::chrono::sys_days{std::chrono::year{2026} / 1 / 4} + std::chrono::hours{23} + std::chrono::minutes{30};
};

TEST_F(MessagesTest, NewSessionGetsTheTimeNote) {
  add("user", "你好");
  const auto m = build().messages;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].role, ChatRole::system);
  EXPECT_EQ(*m[1].content,
            "（当前时间：北京时间 2026-01-05 07:30（星期一）。涉及今天/昨天/现在几点等时间判断以此为准；不要根据时间主动寒暄早晚好。）\n\n你好");
}

TEST_F(MessagesTest, RowsConvertedAsStored) {
  add("user", "问");
  add("assistant", "答", "not json", "内部思考");
  add("tool", "结果");
  add("System", "x");
  add("user", std::nullopt);
  exec("UPDATE session SET compaction_summary = '   ' WHERE id = 's'");
  // Tool calls that do not parse are dropped, reasoning is not passed on, "System" is accepted in
  // spite of its capital, and missing content becomes empty text that still gets the note as the
  // last user row.
  auto m = build().messages;
  ASSERT_EQ(m.size(), 6u);  // blank summary: no summary message
  EXPECT_EQ(*m[1].content, "问");  // not the last row: no note
  EXPECT_FALSE(m[2].tool_calls);
  EXPECT_FALSE(m[2].reasoning);
  EXPECT_EQ(m[3].role, ChatRole::tool);
  EXPECT_EQ(m[4].role, ChatRole::system);
  EXPECT_TRUE(m[5].content->ends_with("早晚好。）\n\n"));
}

TEST_F(MessagesTest, SummaryThenUncompactedRows) {
  add("user", "旧");
  add("assistant", "旧答");
  add("user", "新");
  add("tool", "工具结果");
  exec("UPDATE message SET compacted = 1 WHERE seq <= 2");
  exec("UPDATE session SET compaction_summary = '摘要' WHERE id = 's'");
  auto built = build();
  // System message, summary, and the rows with sequence 3 and 4.
  ASSERT_EQ(built.messages.size(), 4u);
  EXPECT_EQ(*built.messages[1].content, "【对话摘要——之前的早期对话已压缩，以下是关键信息，请据此接续】\n摘要");
  EXPECT_EQ(*built.messages[2].content, "新");  // the last row is a tool result: no note anywhere
  EXPECT_EQ(built.rows.size(), 2u);
  EXPECT_EQ(built.rows[0].seq, 3);
}

}  // namespace
