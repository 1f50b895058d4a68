// AgentEvent: exact JSON text of every kind, the float layout, emit_event over a channel,
// and the strict reader (round trips and its failure table).

#include <gtest/gtest.h>

#include <clocale>
#include <limits>
#include <string>
#include <vector>

#include "records/agent_event.hpp"

namespace {

using namespace orv::records;
using namespace orv::records::events;

// Holds the JSON text of AgentEvent to an exact form, from the writing side and the reading side.
// Writer tests compare whole strings, so member order, escapes and number layout are all part of
// what is checked. The table from write_cases() runs through both agent_event_json() and
// deserialize_agent_event(), once in the starting locale and once under a comma-decimal one.
// Reader tests add hand-written texts that the writer would not produce, both accepted and
// refused. Emission is checked against a channel that keeps what it is sent.
AgentEvent nest(AgentEvent inner, int times) {
  // The right side is built in full before the assignment, so the old value has already moved into
  // the box when `inner` is replaced. Zero times returns the event unwrapped; two times gives a
  // wrapper inside a wrapper.
  for (int i = 0; i < times; ++i) inner = SubAgentEvent{"s", "n", "t", EventBox(std::move(inner))};
  return inner;
}

// `json` serves in both directions: it is the text the writer must produce byte for byte, and the
// text the reader must turn back into `event`.
struct WriteCase {
  AgentEvent event;
  std::string json;
};

// Needs at least one row for every kind, because the first test fails for a kind it has not seen.
// Rows must also survive a round trip, so a cost that is not finite belongs in CostLayout instead.
std::vector<WriteCase> write_cases() {
  return {
      {TurnStarted{"s1", "t1", "你好"}, R"({"type":"TurnStarted","data":{"session_id":"s1","turn_id":"t1","input":"你好"}})"},
      {ModelRouted{"p", "m", "why"}, R"({"type":"ModelRouted","data":{"provider":"p","model":"m","reason":"why"}})"},
      {Reasoning{"think"}, R"({"type":"Reasoning","data":{"content":"think"}})"},
      {Text{"OK"}, R"({"type":"Text","data":{"content":"OK"}})"},
      {Text{""}, R"({"type":"Text","data":{"content":""}})"},
      {Text{"a\tb\x1f\"c/\\\n\r\b\f\x7f中"}, "{\"type\":\"Text\",\"data\":{\"content\":\"a\\tb\\u001f\\\"c/\\\\\\n\\r\\b\\f\x7f中\"}}"},
      {ToolCall{R"({"name":"read"})"}, R"({"type":"ToolCall","data":{"content":"{\"name\":\"read\"}"}})"},
      {ToolResult{"{}"}, R"({"type":"ToolResult","data":{"content":"{}"}})"},
      {ToolOutputDelta{"c1", "out"}, R"({"type":"ToolOutputDelta","data":{"call_id":"c1","text":"out"}})"},
      {Citations{"[]"}, R"({"type":"Citations","data":{"content":"[]"}})"},
      {AnswerRevised{"new"}, R"({"type":"AnswerRevised","data":{"content":"new"}})"},
      {PermissionAsk{"{}"}, R"({"type":"PermissionAsk","data":{"content":"{}"}})"},
      {CapabilityEnabled{"webhand", "Browser"}, R"({"type":"CapabilityEnabled","data":{"capability":"webhand","label":"Browser"}})"},
      {CapabilityNeedsDownload{"rag", "KB"}, R"({"type":"CapabilityNeedsDownload","data":{"capability":"rag","label":"KB"}})"},
      {BudgetProgress{"{}"}, R"({"type":"BudgetProgress","data":{"content":"{}"}})"},
      {TurnComplete{0.25, {1200, 300, 0, 1500}, 8421},
       R"({"type":"TurnComplete","data":{"cost":0.25,"tokens":{"input":1200,"output":300,"reasoning":0,"total":1500},"duration_ms":8421}})"},
      {AttemptRollback{4, std::numeric_limits<std::uint64_t>::max()},
       R"({"type":"AttemptRollback","data":{"text_chars":4,"reasoning_chars":18446744073709551615}})"},
      {Error{"boom", true}, R"({"type":"Error","data":{"message":"boom","recoverable":true}})"},
      {DelegationStarted{"tk", "fin", "Finance", "do it"},
       R"({"type":"DelegationStarted","data":{"ticket":"tk","slug":"fin","name":"Finance","description":"do it"}})"},
      {DelegationFinished{"tk", "fin", "Finance", "done", "sum", 2.0, 77, 9},
       R"({"type":"DelegationFinished","data":{"ticket":"tk","slug":"fin","name":"Finance","status":"done","summary":"sum","cost":2.0,"tokens":77,"duration_ms":9}})"},
      {SubAgentEvent{"fin", "Finance", "tk", EventBox(SubAgentEvent{"a", "b", "c", EventBox(Text{"x"})})},
       R"({"type":"SubAgentEvent","data":{"slug":"fin","name":"Finance","ticket":"tk","event":{"type":"SubAgentEvent","data":{"slug":"a","name":"b","ticket":"c","event":{"type":"Text","data":{"content":"x"}}}}}})"},
  };
}

TEST(AgentEventJson, EveryKindWritesExactTextAndReadsBack) {
  auto cases = write_cases();
  // One flag per name, indexed by the variant's position. The names must therefore be as many as
  // the alternatives and in the same order, or a failure below would be reported under another
  // kind's name.
  std::vector<bool> kinds_seen(std::size(kAgentEventKindNames), false);
  for (const auto& c : cases) {
    kinds_seen[c.event.kind.index()] = true;
    EXPECT_EQ(agent_event_json(c.event), c.json);
    auto back = deserialize_agent_event(c.json);
    // An ASSERT rather than an EXPECT, since the next line dereferences the result and must not
    // run on an error.
    ASSERT_TRUE(back.has_value()) << c.json << ": " << back.error();
    EXPECT_EQ(*back, c.event) << c.json;
  }
  // Adding a kind and its name without a row in write_cases() fails here, which keeps the table
  // complete.
  for (std::size_t k = 0; k < kinds_seen.size(); ++k) EXPECT_TRUE(kinds_seen[k]) << kAgentEventKindNames[k];
}

// The layout keeps a decimal point on whole numbers (2.0) and the sign of negative zero. Digits
// are written out down to 0.00001 and up to 1e15, while 1e-6 and 1e16 switch to an exponent. A
// positive exponent carries its plus sign, so 123e20 becomes 1.23e+22. JSON has no NaN or
// infinity, so those become null.
TEST(AgentEventJson, CostLayout) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0.0"},       {-0.0, "-0.0"},        {2.0, "2.0"},        {1e-6, "1e-6"},
      {123456.789, "123456.789"}, {0.00001, "0.00001"}, {1e15, "1000000000000000.0"}, {1e16, "1e+16"},
      {1.5e-7, "1.5e-7"}, {-2.5, "-2.5"},       {0.1, "0.1"},        {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"}, {123e20, "1.23e+22"}, {nan, "null"},       {inf, "null"},
      {-inf, "null"},
  };
  for (const auto& [value, text] : cases) {
    // The empty braces zero the token counts, which leaves the cost as the only part of the text
    // that changes from row to row.
    const auto json = agent_event_json(TurnComplete{value, {}, 0});
    const std::string expected =
        R"({"type":"TurnComplete","data":{"cost":)" + text + R"(,"tokens":{"input":0,"output":0,"reasoning":0,"total":0},"duration_ms":0}})";
    EXPECT_EQ(json, expected) << value;
    auto back = deserialize_agent_event(json);
    // The expected text also selects the outcome: rows written as null must be refused on reading,
    // and the others must come back.
    if (text == "null") {
      EXPECT_FALSE(back.has_value());  // a non-finite cost cannot be relayed
    } else {
      ASSERT_TRUE(back.has_value()) << back.error();
      const double read = std::get<TurnComplete>(back->kind).cost;
      // Compared without a tolerance, because the written digits have to identify the same double
      // again. Negative zero equals zero here, so its sign is checked by the text comparison
      // above.
      EXPECT_EQ(read, value) << text;
    }
  }
}

// The length is in UTF-16 code units, not bytes or characters. "ab😀" is 1 + 1 + 2 = 4 units, the
// emoji needing a surrogate pair, while "中文" is 2 units although it takes 6 bytes in UTF-8.
TEST(AgentEventJson, Utf16LengthCountsAstralCharactersTwice) {
  EXPECT_EQ(utf16_length("ab😀"), 4u);
  EXPECT_EQ(utf16_length("中文"), 2u);
  EXPECT_EQ(utf16_length(""), 0u);
}

class RecordingChannel : public EventChannel {
 public:
  std::vector<std::string> sent;
  bool closed = false;
  orv::Result<void> send(std::string text) override {
    // Checked before the text is stored, so a refused send leaves no trace in `sent`; the last
    // check of the emit test depends on that.
    if (closed) return orv::fail("channel closed");
    sent.push_back(std::move(text));
    return {};
  }
};

TEST(EmitEvent, SendsOneWholeTextPerEventInOrderAndReportsClosedPage) {
  RecordingChannel channel;
  ASSERT_TRUE(emit_event(channel, Text{"a"}));
  ASSERT_TRUE(emit_event(channel, Reasoning{"b"}));
  // Stops the test on a wrong count, because the two lines below index into the vector.
  ASSERT_EQ(channel.sent.size(), 2u);
  EXPECT_EQ(channel.sent[0], R"({"type":"Text","data":{"content":"a"}})");
  EXPECT_EQ(channel.sent[1], R"({"type":"Reasoning","data":{"content":"b"}})");
  channel.closed = true;
  // The channel's failure has to reach the caller through emit_event's own result instead of being
  // swallowed.
  auto r = emit_event(channel, Text{"lost"});
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(channel.sent.size(), 2u);
}

TEST(AgentEventReader, AcceptedForms) {
  const AgentEvent text = Text{"x"};
  const std::vector<std::string> same_as_text = {
      R"({"data":{"content":"x"},"type":"Text"})",
      " \t\r\n{\"type\":\"Text\",\"data\":{\"content\":\"x\"}} \n",
      R"({"extra":[1,{"a":null}],"type":"Text","more":1.5e3,"data":{"zz":{"q":[true]},"content":"x"},"tail":"s"})",
      R"({"type":"Text","data":{"content":"\u0078"}})",
  };
  for (const auto& t : same_as_text) {
    auto r = deserialize_agent_event(t);
    ASSERT_TRUE(r.has_value()) << t << ": " << r.error();
    EXPECT_EQ(*r, text) << t;
  }
  // "data" first in a nested event too.
  auto nested = deserialize_agent_event(
      R"({"data":{"event":{"data":{"content":"x"},"type":"Text"},"ticket":"t","slug":"s","name":"n"},"type":"SubAgentEvent"})");
  ASSERT_TRUE(nested.has_value()) << nested.error();
  EXPECT_EQ(*nested, AgentEvent(SubAgentEvent{"s", "n", "t", EventBox(Text{"x"})}));

  // 18446744073709551615 is 2^64 - 1, the largest count that fits. FailureTable has the next
  // number up, which is refused.
  auto big = deserialize_agent_event(R"({"type":"AttemptRollback","data":{"text_chars":18446744073709551615,"reasoning_chars":0}})");
  ASSERT_TRUE(big.has_value()) << big.error();
  // A cost written without a fraction is still accepted for the floating-point field: 3 reads as
  // 3.0. The opposite does not hold, as 1.0 is refused for an integer field.
  auto cost3 = deserialize_agent_event(
      R"({"type":"TurnComplete","data":{"cost":3,"tokens":{"input":1,"output":2,"reasoning":3,"total":6},"duration_ms":1}})");
  ASSERT_TRUE(cost3.has_value()) << cost3.error();
  EXPECT_EQ(std::get<TurnComplete>(cost3->kind).cost, 3.0);
  // The two escapes form one character: 0xD83D gives 0x3D << 10 = 0xF400, 0xDE00 gives 0x200, and
  // adding 0x10000 makes U+1F600. A low half on its own is an error in FailureTable.
  auto surrogate = deserialize_agent_event(R"({"type":"Text","data":{"content":"\ud83d\ude00"}})");
  ASSERT_TRUE(surrogate.has_value());
  EXPECT_EQ(std::get<Text>(surrogate->kind).content, "😀");
}

// The program runs under the user's locale (GTK sets it); numbers must read the same under a
// comma-decimal LC_NUMERIC. scripts/install-deps.sh generates de_DE.UTF-8.
TEST(AgentEventReader, NumbersReadTheSameUnderACommaDecimalLocale) {
  // Restores the locale from its destructor, because a failed ASSERT returns from the test early
  // and the setting is process-wide. Without this, later tests would run with a decimal comma.
  struct NumericLocale {
    // A null locale only asks for the current setting. The answer is copied into a string because
    // a later setlocale call may overwrite the storage it points to.
    std::string before = std::setlocale(LC_NUMERIC, nullptr);
    ~NumericLocale() { std::setlocale(LC_NUMERIC, before.c_str()); }
  } restore;
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr)
      << "locale de_DE.UTF-8 is missing: scripts/install-deps.sh generates it with localedef";
  // Makes sure the locale really uses a comma; with a point, everything below would pass without
  // testing anything.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");

  // The same table is used again because both directions are at risk: a locale-aware writer would
  // print 0,25, and a locale-aware parser would stop at the point in 0.25.
  for (const auto& c : write_cases()) {
    EXPECT_EQ(agent_event_json(c.event), c.json);
    auto back = deserialize_agent_event(c.json);
    ASSERT_TRUE(back.has_value()) << c.json << ": " << back.error();
    EXPECT_EQ(*back, c.event) << c.json;
  }
  // 1e-400 lies below the smallest double, 5e-324, and reads as zero. Underflow is thus accepted,
  // while overflow such as 1e400 is refused. The -2.75E-2 row covers a capital E together with a
  // negative exponent.
  const std::vector<std::pair<std::string, double>> costs = {
      {"0.25", 0.25}, {"1.5e3", 1500.0}, {"-2.75E-2", -0.0275}, {"1e-400", 0.0}, {"123456.789", 123456.789}};
  for (const auto& [text, want] : costs) {
    auto r = deserialize_agent_event(R"({"type":"TurnComplete","data":{"cost":)" + text +
                                     R"(,"tokens":{"input":1,"output":2,"reasoning":3,"total":6},"duration_ms":1}})");
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error();
    EXPECT_EQ(std::get<TurnComplete>(r->kind).cost, want) << text;
  }
}

// Each wrapper adds two nested objects, the event and its `data`, and the innermost Text adds two
// more. 62 wrappers make 62 * 2 + 2 = 126 levels and 63 make 128, so the two cases sit on either
// side of the reader's limit.
TEST(AgentEventReader, NestingGuardAllows62WrappersNot63) {
  auto ok = deserialize_agent_event(agent_event_json(nest(Text{"x"}, 62)));
  EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error());
  auto deep = deserialize_agent_event(agent_event_json(nest(Text{"x"}, 63)));
  ASSERT_FALSE(deep.has_value());
  // The message is checked as well, so that a refusal for some other reason does not pass as the
  // depth guard.
  EXPECT_NE(deep.error().find("recursion limit exceeded"), std::string::npos) << deep.error();
  // Arrays count as well, also in skipped members.
  auto arrays = deserialize_agent_event("{\"x\":" + std::string(200, '[') + std::string(200, ']') +
                                        ",\"type\":\"Text\",\"data\":{\"content\":\"x\"}}");
  // The event after the arrays is complete and valid, which leaves the depth of the skipped member
  // as the only ground for refusal.
  ASSERT_FALSE(arrays.has_value());
  EXPECT_NE(arrays.error().find("recursion limit exceeded"), std::string::npos);
}

// Each row pairs a text with a fragment its error must contain. Neighbouring rows separate similar
// causes: -1 is a wrong value for u64 but 1.0 and 1e3 are a wrong type, even though they are whole
// numbers. 18446744073709551616 is 2^64, one past the largest count. Variant names are
// case-sensitive, so `text` is unknown. The control character and the 0xFF byte use ordinary
// literals, because a raw string would keep the escape as written.
TEST(AgentEventReader, FailureTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing"},
      {"   ", "EOF while parsing"},
      {R"({"type":"Text","data":{"content":"x"})", "EOF while parsing"},
      {R"({"type":"Text","data":{"content":"x"}} {})", "trailing characters"},
      {R"({"type":"Text","data":{"content":"x"}}x)", "trailing characters"},
      {R"("Text")", "expected adjacently tagged enum AgentEvent"},
      {"42", "expected adjacently tagged enum AgentEvent"},
      {"null", "expected adjacently tagged enum AgentEvent"},
      {"true", "expected adjacently tagged enum AgentEvent"},
      {"{}", "missing field `type`"},
      {R"({"data":{"content":"x"}})", "missing field `type`"},
      {R"({"type":"Text"})", "missing field `data`"},
      {R"({"type":"Text","type":"Text","data":{"content":"x"}})", "duplicate field `type`"},
      {R"({"type":"Text","data":{"content":"x"},"type":"Text"})", "duplicate field `type`"},
      {R"({"data":{"content":"x"},"data":{"content":"x"},"type":"Text"})", "duplicate field `data`"},
      {R"({"type":"Text","data":{"content":"x"},"data":{}})", "duplicate field `data`"},
      {R"({"type":"text","data":{"content":"x"}})", "unknown variant `text`, expected one of `TurnStarted`, `ModelRouted`"},
      {R"({"type":null,"data":{"content":"x"}})", "invalid type: null"},
      {R"({"type":1,"data":{"content":"x"}})", "invalid type: integer `1`"},
      {R"({"type":["Text"],"data":{"content":"x"}})", "invalid type: sequence"},
      {R"({"type":"Text","data":null})", "expected struct variant AgentEvent::Text"},
      {R"({"type":"Text","data":[]})", "expected struct variant AgentEvent::Text"},
      {R"({"type":"TurnComplete","data":"x"})", "expected struct variant AgentEvent::TurnComplete"},
      {R"({"type":"ModelRouted","data":{"provider":"p","model":"m"}})", "missing field `reason`"},
      {R"({"type":"Text","data":{"content":"x","content":"y"}})", "duplicate field `content`"},
      {R"({"type":"Text","data":{"content":null}})", "invalid type: null, expected a string"},
      {R"({"type":"ToolCall","data":{"content":{"a":1}}})", "invalid type: map, expected a string"},
      {R"({"type":"AttemptRollback","data":{"text_chars":1.0,"reasoning_chars":0}})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"type":"AttemptRollback","data":{"text_chars":1e3,"reasoning_chars":0}})", "invalid type: floating point `1e3`"},
      {R"({"type":"AttemptRollback","data":{"text_chars":-1,"reasoning_chars":0}})", "invalid value: integer `-1`, expected u64"},
      {R"({"type":"AttemptRollback","data":{"text_chars":18446744073709551616,"reasoning_chars":0}})", "invalid type"},
      {R"({"type":"Error","data":{"message":"m","recoverable":"yes"}})", "expected a boolean"},
      {R"({"type":"TurnComplete","data":{"cost":null,"tokens":{"input":0,"output":0,"reasoning":0,"total":0},"duration_ms":0}})", "expected f64"},
      {R"({"type":"TurnComplete","data":{"cost":1e400,"tokens":{"input":0,"output":0,"reasoning":0,"total":0},"duration_ms":0}})", "number out of range"},
      {R"({"type":"TurnComplete","data":{"cost":1,"tokens":5,"duration_ms":0}})", "expected struct TokenUsage"},
      {R"({"type":"TurnComplete","data":{"cost":1,"tokens":{"input":0,"output":0,"reasoning":0},"duration_ms":0}})", "missing field `total`"},
      {R"({"type":"DelegationFinished","data":{"ticket":"t","slug":"s","name":"n","status":"ok","summary":"","cost":null,"tokens":1,"duration_ms":1}})", "expected f64"},
      {R"({"type":"SubAgentEvent","data":{"slug":"s","name":"n","ticket":"t","event":"x"}})", "expected adjacently tagged enum AgentEvent"},
      {R"({"x":[1,],"type":"Text","data":{"content":"x"}})", "expected value"},
      {R"({"x":tru,"type":"Text","data":{"content":"x"}})", "expected ident"},
      {R"({"type":"Text","data":{"content":"\q"}})", "invalid escape"},
      {"{\"type\":\"Text\",\"data\":{\"content\":\"a\x01\"}}", "control character"},
      {"{\"type\":\"Text\",\"data\":{\"content\":\"\xff\"}}", "invalid unicode"},
      {R"({"type":"Text","data":{"content":"\udc00"}})", "surrogate"},
      {R"({"type":"Text","data":{"content":"x"},})", "key must be a string"},
      {R"({"x":01,"type":"Text","data":{"content":"x"}})", "invalid number"},
  };
  for (const auto& [text, needle] : cases) {
    auto r = deserialize_agent_event(text);
    // A text that is wrongly accepted ends the test here, as there would be no error to look at; a
    // wrong message only records a failure and the loop goes on.
    ASSERT_FALSE(r.has_value()) << text;
    // A substring search, because the full message also carries the position and many rows name
    // only its telling part.
    EXPECT_NE(r.error().find(needle), std::string::npos) << text << " -> " << r.error();
    // Every error must say where it happened, even for empty input.
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
}

}  // namespace
