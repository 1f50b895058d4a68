// What the proxy does with one client line: pass it, re-write a batch, hold it back, and which
// replies it writes itself.
#include "deskguard/screening.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using deskguard::LineScreening;
using deskguard::screen_line;

// Feeds single client lines to screen_line and checks two outputs: what is forwarded (the
// original, a rewritten batch or nothing) and which replies the proxy writes itself. call() builds
// a tools/call request by joining strings, so a test controls the exact bytes; an empty id leaves
// the member out and makes a notification. One table uses screen_message_text instead, which
// returns just the refusal text of a single message. The later tests cover unreadable lines, the
// depth limit, duplicate members and batches.
std::string call(const std::string& id, const std::string& name, const std::string& arguments) {
  return R"({"jsonrpc":"2.0",)" + (id.empty() ? std::string() : R"("id":)" + id + ",") +
         R"("method":"tools/call","params":{"name":")" + name + R"(","arguments":)" + arguments + "}}";
}

TEST(Screening, BlockedRequestIsAnsweredWithTheExactReply) {
  const LineScreening s = screen_line(call("7", "hotkey", R"({"keys":["Cmd","L"]})") + "\n");
  EXPECT_EQ(s.forward, LineScreening::Forward::nothing);
  ASSERT_EQ(s.replies.size(), 1u);
  // Compared byte for byte: members in alphabetical order, no spaces, one newline at the end.
  // "Cmd" is reported under its normalized name "win".
  EXPECT_EQ(s.replies[0],
            "{\"error\":{\"code\":-32001,\"message\":\"安全门拦截：blocked key combo: win+l"
            "（Calvane不允许通过界面操控输入此类危险内容）\"},\"id\":7,\"jsonrpc\":\"2.0\"}\n");
}

TEST(Screening, WhatIsScreenedAndWhatPasses) {
  struct Row {
    std::string line;
    std::string reason;  // empty: passes unchanged
  };
  const Row rows[] = {
      {call("1", "hotkey", R"({"keys":"ctrl+c"})"), ""},
      {call("1", "hotkey", R"({"keys":["win",5,"r"]})"), "blocked key combo: win+r"},
      {call("1", "hotkey", R"({"keys":{"a":"win+l"}})"), ""},
      {call("1", "hotkey", R"({"key":"win+l"})"), ""},
      {call("1", "press_key", R"({"key":"Alt+F4"})"), "blocked key combo: menu+f4"},
      {call("1", "type_text", R"({"text":5})"), ""},
      {call("1", "type_text", R"({"txt":"rm -rf /"})"), ""},
      {call("1", "set_value", R"({"text":"RM -RF /"})"), "blocked pattern in set_value input: rm -rf /"},
      {call("1", "click", R"({"text":"rm -rf /","keys":"win+l"})"), ""},
      {call("1", "Hotkey", R"({"keys":"win+l"})"), ""},
      {call("1", "type_text", R"("rm -rf /")"), ""},
      {R"({"id":1,"method":"tools/call"})", ""},
      {R"({"id":1,"method":"tools/call","params":{"name":5,"arguments":{"keys":"win+l"}}})", ""},
      {R"({"id":1,"method":"tools/list","params":{"name":"hotkey","arguments":{"keys":"win+l"}}})", ""},
      {R"({"id":1,"method":"tools/call","params":{"name":"hot\u006bey","arguments":{"ke\u0079s":"win+l"}}})",
       "blocked key combo: win+l"},
      {"42", ""},
      {"\"text\"", ""},
      {"[]", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(deskguard::screen_message_text(row.line),
              row.reason.empty() ? "" : "安全门拦截：" + row.reason + "（Calvane不允许通过界面操控输入此类危险内容）")
        << row.line;
  }
}

TEST(Screening, NotificationsAndIdTypes) {
  // Without an id there is nobody to answer, so the blocked notification is dropped silently.
  const LineScreening none = screen_line(call("", "type_text", R"({"text":"rm -rf /"})"));
  EXPECT_EQ(none.forward, LineScreening::Forward::nothing);
  EXPECT_TRUE(none.replies.empty());

  // The id returns with its type and value unchanged, even an array. An explicit null still counts
  // as an id and gets a reply.
  for (const std::string id : {"\"a-1\"", "null", "1.5", "[1,{\"b\":2}]", "-3"}) {
    const LineScreening s = screen_line(call(id, "hotkey", R"({"keys":"win+l"})"));
    ASSERT_EQ(s.replies.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(s.replies[0])["id"], nlohmann::json::parse(id)) << id;
  }
}

TEST(Screening, UnreadableLinesAreNeverPassedOn) {
  // The parser's rejections: answered with -32700 when the id was read before the fault.
  const LineScreening with_id =
      screen_line(R"({"id":5,"method":"tools/call","params":{"name":"type_text","arguments":{"text":"\ud800 rm -rf /"}}})"
                  "\n");
  EXPECT_EQ(with_id.forward, LineScreening::Forward::nothing);
  ASSERT_EQ(with_id.replies.size(), 1u);
  EXPECT_EQ(with_id.replies[0], "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":5,\"jsonrpc\":\"2.0\"}\n");

  // None of these yields a usable id: it is absent, sits inside another member or is an object.
  // The line is dropped without a reply.
  for (const std::string line : {"not json\n", "{\"method\":\"tools/call\",", "[1,2", "{\"a\":{\"id\":3}", "{\"id\":{\"x\":1},]"}) {
    const LineScreening s = screen_line(line);
    EXPECT_EQ(s.forward, LineScreening::Forward::nothing) << line;
    EXPECT_TRUE(s.replies.empty()) << line;
  }
}

TEST(Screening, NestingBeyondThePeersLimitIsUnreadable) {
  // The two enclosing objects count as levels as well: nested(125) makes 127 in total and
  // nested(126) makes 128.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 127 levels pass; 128 do not, and a deep id is never copied into a reply.
  EXPECT_EQ(screen_line(R"({"id":1,"method":"ping","params":{"a":)" + nested(125) + "}}\n").forward,
            LineScreening::Forward::original);
  const LineScreening deep_params = screen_line(R"({"id":1,"method":"ping","params":{"a":)" + nested(126) + "}}\n");
  EXPECT_EQ(deep_params.forward, LineScreening::Forward::nothing);
  ASSERT_EQ(deep_params.replies.size(), 1u);
  EXPECT_NE(deep_params.replies[0].find("-32700"), std::string::npos);

  // Here the id itself is too deep, so there is nothing to answer with and the line is dropped,
  // although its keys would be blocked.
  const LineScreening deep_id =
      screen_line(R"({"id":)" + nested(200000) + R"(,"method":"tools/call","params":{"name":"hotkey","arguments":{"keys":"win+l"}}})");
  EXPECT_EQ(deep_id.forward, LineScreening::Forward::nothing);
  EXPECT_TRUE(deep_id.replies.empty());
}

// JSON readers differ on whether the first or the last duplicate counts. With "name" given as
// click and then hotkey, the proxy and the peer could see different calls, so the line is refused
// as a parse error.
TEST(Screening, DuplicateMembersInScreenedRequestsAreRefused) {
  const std::string rows[] = {
      R"({"id":6,"method":"tools/call","params":{"name":"click","name":"hotkey","arguments":{"keys":"win+r"}}})",
      R"({"id":6,"method":"tools/call","params":{"name":"hotkey","arguments":{"keys":"win+r","keys":"a"}}})",
      R"({"id":6,"method":"tools/call","method":"tools/list","params":{"name":"hotkey"}})",
      R"({"id":6,"method":"ping","method":"tools/call","params":{"name":"hotkey"}})",
  };
  for (const std::string& line : rows) {
    const LineScreening s = screen_line(line);
    EXPECT_EQ(s.forward, LineScreening::Forward::nothing) << line;
    ASSERT_EQ(s.replies.size(), 1u) << line;
    EXPECT_NE(s.replies[0].find("-32700"), std::string::npos);
  }
  // Duplicates elsewhere do not concern the screening.
  EXPECT_EQ(screen_line(R"({"id":1,"method":"ping","params":{"a":1,"a":2}})").forward, LineScreening::Forward::original);
  // In a tools/call request a duplicate is refused even outside params, and even for a tool whose
  // arguments are not screened.
  EXPECT_EQ(screen_line(R"({"id":1,"method":"tools/call","params":{"name":"click"},"params2":{"a":1,"a":2}})").forward,
            LineScreening::Forward::nothing);
}

TEST(Screening, BatchesPassTheirAllowedElementsInOrder) {
  // The label holds commas, brackets, a brace and escaped quotes, so splitting the batch has to
  // respect string boundaries.
  const std::string ok1 = call("1", "click", R"({"label":"a, ]b [ \"c\" {"})");
  const std::string bad = call("2", "hotkey", R"({"keys":"alt-f4"})");
  const std::string ok2 = R"({"jsonrpc":"2.0","method":"notifications/cancelled"})";
  const std::string silent_bad = call("", "type_text", R"({"text":"mkfs /dev/sda"})");

  const LineScreening clean = screen_line("[" + ok1 + "," + ok2 + ", 5]\r\n");
  // Nothing was removed, so the line goes on as it came, including its spacing and CRLF.
  EXPECT_EQ(clean.forward, LineScreening::Forward::original);

  const LineScreening mixed = screen_line(" [ " + ok1 + " ,\t" + bad + "," + ok2 + " , 5," + silent_bad + " ]\r\n");
  EXPECT_EQ(mixed.forward, LineScreening::Forward::rewritten);
  // The kept elements are copied as written and joined with bare commas, and the CRLF stays. Two
  // of the five elements are held back but only one reply is written, because silent_bad has no
  // id.
  EXPECT_EQ(mixed.rewritten, "[" + ok1 + "," + ok2 + ",5]\r\n");
  ASSERT_EQ(mixed.replies.size(), 1u);
  EXPECT_NE(mixed.replies[0].find("blocked key combo: menu+f4"), std::string::npos);

  const LineScreening all_bad = screen_line("[" + bad + "," + silent_bad + "]\n");
  // When no element is left the line is held back entirely; an empty array is not sent.
  EXPECT_EQ(all_bad.forward, LineScreening::Forward::nothing);
  EXPECT_EQ(all_bad.replies.size(), 1u);

  const LineScreening dup = screen_line("[" + ok1 + R"(,{"id":3,"method":"tools/call","params":{"name":"a","name":"b"}}])");
  EXPECT_EQ(dup.forward, LineScreening::Forward::rewritten);
  // The duplicate costs only its own element, and a line that came without a line end gets none.
  EXPECT_EQ(dup.rewritten, "[" + ok1 + "]");
}

}  // namespace
