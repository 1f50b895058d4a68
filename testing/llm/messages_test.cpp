// Chat messages: the stored tool-call list, the user's recent words, the text tool-call fallback.
#include <gtest/gtest.h>

#include <regex>

#include "llm/chat_message.hpp"
#include "llm/text.hpp"
#include "llm/text_tool_calls.hpp"
#include "orv/text.hpp"

using namespace orv::llm;

// Compares the exact text, so key order matters: function, id, type, and inside function,
// arguments before name. The calls themselves keep their given order. Arguments are JSON text held
// in a string: they gain a level of escaping when written and must lose it again when read.
TEST(StoredToolCalls, WrittenSortedAndReadBack) {
  std::vector<ToolCall> calls = {{"c1", "function", {"read", R"({"path":"a.txt"})"}},
                                 {"c2", "function", {"bash", "{}"}}};
  const std::string text = tool_calls_to_json(calls);
  EXPECT_EQ(text,
            R"([{"function":{"arguments":"{\"path\":\"a.txt\"}","name":"read"},"id":"c1","type":"function"},)"
            R"({"function":{"arguments":"{}","name":"bash"},"id":"c2","type":"function"}])");
  auto back = parse_stored_tool_calls(text);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].id, "c1");
  EXPECT_EQ((*back)[0].function.arguments, R"({"path":"a.txt"})");
  EXPECT_EQ((*back)[1].function.name, "bash");
}

// The list is read as a whole or not at all: one bad element makes the result unreadable instead
// of giving a shorter list.
TEST(StoredToolCalls, ReaderTable) {
  struct Case {
    const char* text;
    int calls;  // -1: unreadable
  };
  // An element may be an object, with unknown keys ignored, or an array in the order id, type,
  // function. The function part has the same two forms, the array being name, arguments. Both
  // levels can mix, as in the row with 2 calls. Arrays must have the exact length, and a repeated
  // key is refused instead of letting one value win.
  const Case cases[] = {
      {"[]", 0},
      {" [ ] ", 0},
      {R"([{"type":"function","id":"a","function":{"arguments":"{}","name":"n"},"extra":[1,{"x":2}]}])", 1},
      {R"([["a","function",["n","{}"]]])", 1},
      {R"([["a","function",{"name":"n","arguments":"{}"}],{"id":"b","type":"t","function":["m",""]}])", 2},
      {R"([{"id":"a","type":"function","function":{"name":"n","arguments":{}}}])", -1},  // arguments as object
      {R"([{"type":"function","function":{"name":"n","arguments":"{}"}}])", -1},           // no id
      {R"([{"id":"a","id":"b","type":"function","function":{"name":"n","arguments":"{}"}}])", -1},  // id twice
      {R"([{"id":"a","type":"function","function":{"name":"n","name":"m","arguments":"{}"}}])", -1},
      {R"([["a","function"]])", -1},                   // short array
      {R"([["a","function",["n","{}"],"x"]])", -1},   // long array
      {R"([["a","function",["n","{}","x"]]])", -1},
      {R"([{"id":1,"type":"function","function":{"name":"n","arguments":"{}"}}])", -1},
      {R"([] x)", -1},
      {R"({})", -1},
      {R"(not json)", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    auto r = parse_stored_tool_calls(c.text);
    if (c.calls < 0) {
      EXPECT_FALSE(r.has_value()) << c.text;
    } else {
      // ASSERT is needed because the next line dereferences the result.
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(static_cast<int>(r->size()), c.calls) << c.text;
    }
  }
}

// The list is walked from its end and only user messages with content count. With a limit of 6
// that gives "c d" and then "a"; with a limit of 1 it stops after "c d". The line feed in "c\nd"
// has become a space.
TEST(RecentUserTexts, NewestFirstCleanedAndCut) {
  ChatMessage a = ChatMessage::user("a");
  ChatMessage reply = ChatMessage::assistant("x");
  ChatMessage cd = ChatMessage::user("c\nd");
  ChatMessage tool = ChatMessage::tool_result("id", "t");
  // A user message with no content at all is passed over, while one whose content is an empty
  // string, tested last, still yields an entry.
  ChatMessage none;
  none.role = ChatRole::user;
  // The list holds pointers, so the messages above must stay alive while it is used.
  const std::vector<const ChatMessage*> list = {&a, &reply, &none, &cd, &tool};
  EXPECT_EQ(recent_user_texts(list, 6), (std::vector<std::string>{"c d", "a"}));
  EXPECT_EQ(recent_user_texts(list, 1), (std::vector<std::string>{"c d"}));

  ChatMessage spaced = ChatMessage::user("\xE3\x80\x80 hi \r\n");  // full-width space, CR kept then trimmed
  EXPECT_EQ(recent_user_texts({&spaced}, 6), (std::vector<std::string>{"hi"}));

  // One character over the limit: 501 become the first 500 plus an ellipsis, so the result is 501
  // characters long. Exactly 500 stay as they are.
  std::string long_text(501, 'x');
  ChatMessage longer = ChatMessage::user(long_text);
  auto cut = recent_user_texts({&longer}, 1);
  EXPECT_EQ(cut[0], std::string(500, 'x') + "…");
  ChatMessage exact = ChatMessage::user(std::string(500, 'y'));
  EXPECT_EQ(recent_user_texts({&exact}, 1)[0], std::string(500, 'y'));
  // 400 characters of 3 bytes make 1200 bytes, yet nothing is cut, because the limit of 500 counts
  // characters and not bytes.
  std::string chinese;
  for (int i = 0; i < 400; ++i) chinese += "中";
  ChatMessage cn = ChatMessage::user(chinese);
  EXPECT_EQ(recent_user_texts({&cn}, 1)[0], chinese);
  ChatMessage empty = ChatMessage::user("");
  EXPECT_EQ(recent_user_texts({&empty}, 1), (std::vector<std::string>{""}));
}

TEST(TextHelpers, CutsOnCharacterBoundaries) {
  const std::string s = "ab中";  // 2 + 3 bytes
  // Byte 4 lies inside the three-byte character that starts at 2, so the cut moves back to 2. With
  // 5 the whole character fits.
  EXPECT_EQ(orv::text::cut_at_char_boundary(s, 4), "ab");
  EXPECT_EQ(orv::text::cut_at_char_boundary(s, 5), s);
  EXPECT_EQ(orv::text::cut_at_char_boundary(s, 2), "ab");
  EXPECT_EQ(count_chars(s), 3u);
  EXPECT_EQ(first_chars(s, 3), s);
  // A lead byte without its follower becomes U+FFFD; a complete four-byte sequence passes
  // unchanged.
  EXPECT_EQ(to_valid_utf8("a\xC3"), "a\xEF\xBF\xBD");
  EXPECT_EQ(to_valid_utf8("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

TEST(TextToolCalls, FormsTable) {
  struct Case {
    const char* name;
    std::string block;
    std::optional<std::string> tool;  // nothing: no call
    std::string arguments;
  };
  const Case cases[] = {
      {"no parameters", "<function=list_files></function>", "list_files", "{}"},
      {"name trimmed", "<function=  read \n>", "read", "{}"},
      {"blank name", "<function=   >", std::nullopt, ""},
      {"header without >", "<function=read", std::nullopt, ""},
      {"no header", "<parameter=a>1</parameter>", std::nullopt, ""},
      {"value keeps line breaks", "<function=write>\n<parameter=content>\nline1\nline2\n</parameter>\n</function>",
       "write", R"({"content":"\nline1\nline2\n"})"},
      {"keys sorted, values as written",
       "<function=edit><parameter= path >a.txt</parameter><parameter=old> x&amp;\"y\" </parameter>", "edit",
       R"({"old":" x&amp;\"y\" ","path":"a.txt"})"},
      {"unclosed parameter takes the rest", "<function=f><parameter=a>1<parameter=b>2", "f",
       R"({"a":"1<parameter=b>2"})"},
      {"later value wins, empty key dropped",
       "<function=f><parameter=a>1</parameter><parameter= >z</parameter><parameter=a>2</parameter>", "f",
       R"({"a":"2"})"},
      {"parameter key without >", "<function=f><parameter=a", "f", "{}"},
      {"second header adds to the first", "<function=f><parameter=a>1</parameter><function=g><parameter=b>2</parameter>",
       "f", R"({"a":"1","b":"2"})"},
  };
  // The id is the 8-character prefix "text-tc-" and a random-form UUID of 36 characters, which
  // gives the length of 44 checked below. The fixed 4 and the [89ab] are the UUID's version and
  // variant digits.
  const std::regex id_form("text-tc-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& c : cases) {
    auto call = parse_text_tool_calls(c.block);
    if (!c.tool) {
      EXPECT_FALSE(call.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(call.has_value()) << c.name;
    EXPECT_EQ(call->name, *c.tool) << c.name;
    EXPECT_EQ(call->arguments, c.arguments) << c.name;
    EXPECT_EQ(call->id.size(), 44u);
    EXPECT_TRUE(std::regex_match(call->id, id_form)) << call->id;
  }
  // The same text parsed twice must give two ids, so an id can't be derived from the text alone.
  EXPECT_NE(parse_text_tool_calls("<function=a>")->id, parse_text_tool_calls("<function=a>")->id);
}
