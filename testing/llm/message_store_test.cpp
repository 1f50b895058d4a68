// Chat messages stored as rows of a real agent database.
#include <gtest/gtest.h>

#include "../common/temp_dir.hpp"
#include "llm/message_store.hpp"
#include "records/agent_db.hpp"
#include "records/event_store.hpp"

using namespace orv::llm;

// Numbers returned by the store count up within one session: "x1" is the third write, but gets 1
// because it is the first in "other", and "m3" then goes on with 3 in "s1".
TEST(MessageStore, MessagesBecomeRowsAndReadBack) {
  orv::testing::TempDir dir;
  auto store = orv::records::open_event_store(dir / "agent.db");
  ASSERT_TRUE(store.has_value()) << store.error();
  auto& s = **store;

  ChatMessage call;
  call.role = ChatRole::assistant;
  call.content = "";
  call.reasoning = "thinking";
  call.tool_calls = std::vector<ToolCall>{{"c1", "function", {"read", R"({"path":"a"})"}}};
  ChatMessage bare;
  bare.role = ChatRole::assistant;

  // A failed write turns into -1 here, which can't match an expected number.
  EXPECT_EQ(persist_message(s, "m1", "s1", ChatMessage::user(" hi ")).value_or(-1), 1);
  EXPECT_EQ(persist_message(s, "m2", "s1", call).value_or(-1), 2);
  EXPECT_EQ(persist_message(s, "x1", "other", ChatMessage::user("elsewhere")).value_or(-1), 1);
  EXPECT_EQ(persist_message(s, "m3", "s1", ChatMessage::tool_result("c1", "file text")).value_or(-1), 3);
  EXPECT_EQ(persist_message(s, "m4", "s1", bare).value_or(-1), 4);

  auto rows = s.load_session_history("s1", false);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0].role, "user");
  EXPECT_EQ((*rows)[0].content, " hi ");
  // The call list is kept as one JSON text with sorted keys, so this comparison also fixes the key
  // order. The arguments stay a string inside it, hence the escaped quotes.
  EXPECT_EQ((*rows)[1].tool_calls,
            R"([{"function":{"arguments":"{\"path\":\"a\"}","name":"read"},"id":"c1","type":"function"}])");
  EXPECT_EQ((*rows)[1].reasoning, "thinking");
  auto back = parse_stored_tool_calls(*(*rows)[1].tool_calls);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)[0].function.arguments, R"({"path":"a"})");
  EXPECT_EQ((*rows)[2].role, "tool");
  EXPECT_EQ((*rows)[2].tool_call_id, "c1");
  // Only the role was set on this message, so the optional columns must come back absent.
  const auto& none = (*rows)[3];
  EXPECT_FALSE(none.content || none.tool_calls || none.tool_call_id || none.reasoning);
}
