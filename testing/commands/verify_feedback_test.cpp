// agent_deep_verify against the stand-in's non-streaming chat completion, and message feedback.

#include "commands_fixture.hpp"

#include <regex>

namespace orv::commands::test {
namespace {

// Drives the verify and feedback commands through call() and checks both the replies and what
// lands in the store. Verify tests first script the vendor with start_vendor, then compare the
// report or error text, the requests the vendor recorded and the verify_report rows. Replies are
// consumed in order, one per model call, so the sequence of verify() calls has to match the
// script. Feedback tests need no vendor: they submit, read the row back and submit again for the
// same message.
json completion(std::string content) { return {{"text", std::move(content)}}; }

// Gives each verify test a session "v1" whose last turn holds one real answer surrounded by rows
// that must not reach the model.
class VerifyTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    ASSERT_TRUE(store_->create_session_row("v1", std::nullopt, "general", std::nullopt));
    // m1 to m3 come before the last user message, so they fall outside the window. Inside it, m5
    // is blank apart from its tool call and m6 is a tool result, which leaves only m4 and m7 to be
    // sent.
    for (const records::MessageRow& m : std::vector<records::MessageRow>{
             {"m1", "v1", "user", "旧问题", {}, {}, {}},
             {"m2", "v1", "assistant", "旧回答", {}, {}, {}},
             {"m3", "v1", "system", "系统提示", {}, {}, {}},
             {"m4", "v1", "user", "1+1 等于几？", {}, {}, {}},
             {"m5", "v1", "assistant", "   ", R"([{"id":"c"}])", {}, {}},
             {"m6", "v1", "tool", "工具结果", {}, "c", {}},
             {"m7", "v1", "assistant", "等于 2。", {}, {}, {}}})
      ASSERT_TRUE(store_->persist_message(m));
  }
  // The default "msg-7" matches no stored row id (those are m1 to m7), so a passing test shows the
  // answer is found through the session, while the message id only keys the stored report.
  host::Reply verify(const std::string& message_id = "msg-7", const std::string& session = "v1") {
    return call("agent_deep_verify", {{"sessionId", session}, {"messageId", message_id}});
  }
};

TEST_F(VerifyTest, AFencedReplyIsStoredAndServedFromTheCache) {
  // The reply wraps its JSON in prose and a code fence and claims model "x". The expected report
  // has the called model in that same key position, so the claim is overwritten.
  start_vendor({{"replies",
                 {{"deepseek-v4-pro",
                   {completion("好的，结果如下：\n```json\n{\"verdict\":\"passed\",\"summary\":\"对\",\"points\":[],\"model\":\"x\"}\n```")}}}}});
  auto report = verify();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->dump(), R"({"verdict":"passed","summary":"对","points":[],"model":"deepseek-v4-pro"})");
  const auto requests = json::parse(*vendor_->requests_json());
  ASSERT_EQ(requests.size(), 1u);
  const auto& body = requests[0]["body"];
  EXPECT_EQ(body["stream"], false);
  EXPECT_FALSE(body.contains("stream_options"));
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(body["reasoning_effort"], "high");
  EXPECT_EQ(body["temperature"], 0.2);
  // No token stored: "Bearer " goes out (the server's header parser drops the trailing blank).
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer");
  // The window: from the last user message to the answer, tool and blank messages left out.
  json roles = json::array();
  for (const auto& m : body["messages"]) roles.push_back(m["role"]);
  EXPECT_EQ(roles, json::array({"system", "user", "assistant"}));
  // size() counts UTF-8 bytes, not characters, so any edit to the system prompt changes this
  // number.
  EXPECT_EQ(body["messages"][0]["content"].get<std::string>().size(), 772u);
  EXPECT_EQ(body["messages"][2]["content"], "等于 2。");
  EXPECT_EQ(one("SELECT model || '|' || session_id FROM verify_report WHERE message_id = 'msg-7'"), "deepseek-v4-pro|v1");

  // Stored: answered again without a model call, whatever session is named.
  auto again = verify("msg-7", "other");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *report);
  EXPECT_EQ(json::parse(*vendor_->requests_json()).size(), 1u);
}

TEST_F(VerifyTest, RepliesThatCannotBeReadAndServiceFailures) {
  const std::string long_body(1000, 'e');
  // Eight replies for nine possible outcomes would shift every later check, so keep this list in
  // step with the calls below: three unreadable texts, a 502, silence, a non-JSON body, empty
  // choices, and finally a readable object.
  start_vendor({{"replies",
                 {{"*",
                   {completion(R"({"verdict":"passed"} {"verdict":"flagged"})"), completion("没有 JSON"),
                    completion("} 反了 {"), {{"status", 502}, {"body", long_body}}, {{"no_headers", true}},
                    {{"body", "not json"}}, {{"body", {{"choices", json::array()}}}}, completion(R"({"verdict":"odd"})")}}}}});
  // Shortens the wait for response headers so the silent reply fails after 300 ms. The expected
  // error text still reads 120s, as it does not follow this setting.
  services_->verify_head_timeout = std::chrono::milliseconds(300);
  // Two objects in a row, no object at all, and a closing brace before the opening one all end in
  // the same parse error.
  for (int i = 0; i < 3; ++i) {
    auto r = verify();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "验证模型输出无法解析，请重试");
  }
  auto bad_gateway = verify();
  ASSERT_FALSE(bad_gateway);
  // Only the first 300 of the body's 1000 bytes are quoted in the error.
  EXPECT_EQ(bad_gateway.error(), "LLM 返回错误 502 Bad Gateway: " + long_body.substr(0, 300));
  auto silent = verify();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "LLM 请求失败: connection timeout（120s 未收到响应头）");
  auto not_json = verify();
  ASSERT_FALSE(not_json);
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // parser's own detail free.
  EXPECT_EQ(not_json.error().rfind("解析 LLM 响应失败: ", 0), 0u);
  EXPECT_EQ(verify().error(), "LLM 响应缺少 content");
  // Every call here uses "msg-7", so a stored failure would be served from the cache and the
  // remaining replies would never be asked for.
  EXPECT_EQ(one("SELECT COUNT(*) FROM verify_report"), "0");
  // Any object is accepted as it is, with the model stamped.
  auto odd = verify();
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_EQ(odd->dump(), R"({"verdict":"odd","model":"deepseek-v4-pro"})");
}

// A session whose only assistant message is blank and a session that does not exist give the same
// error, and both fail before any request goes out.
TEST_F(VerifyTest, NoAnswerToVerify) {
  start_vendor({{"replies", json::object()}});
  ASSERT_TRUE(store_->create_session_row("tools-only", std::nullopt, "general", std::nullopt));
  ASSERT_TRUE(store_->persist_message({"t1", "tools-only", "user", "问", {}, {}, {}}));
  ASSERT_TRUE(store_->persist_message({"t2", "tools-only", "assistant", "  ", "[]", {}, {}}));
  for (const char* session : {"tools-only", "nobody"}) EXPECT_EQ(verify("x", session).error(), "没有可验证的回答");
  EXPECT_EQ(json::parse(*vendor_->requests_json()).size(), 0u);
}

TEST_F(CommandsTest, FeedbackIsUpsertedPerMessage) {
  auto id = call("agent_submit_feedback", {{"messageId", "m1"}, {"sessionId", "s1"}, {"rating", "down"},
                                           {"reasons", "不准确, 太长"}, {"detail", "数字错了"}});
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(std::regex_match(id->get<std::string>(), std::regex("fb_[0-9]+_[0-9a-f]+")));
  auto row = call("agent_get_feedback", {{"messageId", "m1"}});
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ((*row)["rating"], "down");
  EXPECT_EQ((*row)["attribution_status"], "pending");
  EXPECT_EQ((*row)["reason_categories"], "不准确, 太长");
  EXPECT_TRUE((*row)["turn_id"].is_null() && (*row)["attribution_json"].is_null() && (*row)["analyzed_at"].is_null());
  // operator[] on a mutable object adds a missing key as null at the end, so the null checks above
  // cannot tell absent from null. Comparing the key order does, since an added key would follow
  // created_at.
  json keys = json::array();
  for (auto it = row->begin(); it != row->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, json::array({"id", "message_id", "session_id", "turn_id", "rating", "reason_categories", "user_detail",
                               "attribution_status", "attribution_json", "analyzed_at", "created_at"}));

  // A later "up" without reasons keeps the id, the session and "pending", and clears the texts.
  auto again = call("agent_submit_feedback", {{"messageId", "m1"}, {"sessionId", "other"}, {"rating", "up"}, {"reasons", nullptr}});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *id);
  row = call("agent_get_feedback", {{"messageId", "m1"}});
  EXPECT_EQ((*row)["session_id"], "s1");
  EXPECT_EQ((*row)["attribution_status"], "pending");
  EXPECT_TRUE((*row)["reason_categories"].is_null() && (*row)["user_detail"].is_null());

  // "up" then "down" moves none to pending; other ratings are stored as they are; empty texts stay.
  ASSERT_TRUE(call("agent_submit_feedback", {{"messageId", "m2"}, {"sessionId", "s1"}, {"rating", "meh"}, {"detail", ""}}));
  EXPECT_EQ((*call("agent_get_feedback", {{"messageId", "m2"}}))["attribution_status"], "none");
  EXPECT_EQ((*call("agent_get_feedback", {{"messageId", "m2"}}))["user_detail"], "");
  ASSERT_TRUE(call("agent_submit_feedback", {{"messageId", "m2"}, {"sessionId", "s1"}, {"rating", "down"}}));
  EXPECT_EQ((*call("agent_get_feedback", {{"messageId", "m2"}}))["attribution_status"], "pending");

  // An unknown message is a successful null reply, not an error, whereas a submission without a
  // rating is refused.
  EXPECT_TRUE(call("agent_get_feedback", {{"messageId", "none"}})->is_null());
  EXPECT_FALSE(call("agent_submit_feedback", {{"messageId", "m3"}, {"sessionId", "s1"}}));
}

}  // namespace
}  // namespace orv::commands::test
